#pragma once

// The operations framework in one include.
#include "platform/operations/BlockOperation.hpp"
#include "platform/operations/Condition.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/MutuallyExclusive.hpp"
#include "platform/operations/NoFailedDependenciesCondition.hpp"
#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/operations/OperationLog.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "platform/operations/OperationSlots.hpp"
#include "platform/operations/Pending.hpp"
#include "platform/operations/Result.hpp"
#include "platform/operations/ResultInjection.hpp"
