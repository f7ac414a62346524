#pragma once

// Everything an app includes to use the library.
#include <velkora/NSError.hpp>
#include <velkora/VelkoraCart.hpp>
#include <velkora/VelkoraConfigurations.hpp>
#include <velkora/VelkoraDelegate.hpp>
#include <velkora/VelkoraErrors.hpp>
#include <velkora/VelkoraIncentiveResponse.hpp>
#include <velkora/VelkoraIncentiveResult.hpp>
#include <velkora/VelkoraPageType.hpp>
#include <velkora/VelkoraProduct.hpp>
#include <velkora/VelkoraSDK.hpp>
#include <velkora/VelkoraSettings.hpp>
#include <velkora/VelkoraTier.hpp>
#include <velkora/VelkoraTrackResponse.hpp>
#include <velkora/VelkoraVersion.hpp>
