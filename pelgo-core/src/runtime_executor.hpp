// The shared runtime as the executor of the telemetry layer's background work (batch exports,
// metric collection), so that it runs on "pelgo-runtime-thread" and not on a thread of its own.
#pragma once

#include <memory>

#include "runtime.hpp"
#include "sdk/executor.hpp"

namespace pelgo {

std::shared_ptr<telemetry::sdk::Executor> make_runtime_executor(const RuntimeHandle& runtime);

}  // namespace pelgo
