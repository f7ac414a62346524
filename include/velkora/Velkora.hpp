#pragma once

// Everything an app includes to use the library.
#include <velkora/NSError.hpp>
#include <velkora/VelkoraSettings.hpp>
