#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace velkora::platform {

class BodyStream;
class Error;
class HTTPURLResponse;
class Request;

/// Runs every transfer of the process: one multi handle of the transport, driven by one
/// network thread that sleeps while nothing happens. Created on first use, never destroyed,
/// so transfers in flight at process exit touch nothing that exit tears down.
class TransferEngine {
public:
    static TransferEngine& shared();

    /// Asks the network thread to bring the request's transfer in line with its state
    /// (start, suspend, continue or cancel it). Safe from any thread.
    void schedule(std::shared_ptr<Request> request);

    /// Test builds only (those that check the lock order) call `hook` on the network thread
    /// inside each step of the transport, before it drives the transfers, so a test can hold
    /// the thread there.
    static void setTransportStepHookForTests(void (*hook)(std::size_t transfersUnderWay)) noexcept;

    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    struct Impl;

private:
    TransferEngine();

    // The engine's view of a request (the request names TransferEngine its friend).
    struct Snapshot {
        bool finished;
        bool cancelled;
        bool suspended;
    };
    static Snapshot snapshot(const Request& request);
    static void expect(Request& request, std::uint64_t bodySize);
    static bool receive(Request& request, const unsigned char* bytes, std::size_t count);
    static std::shared_ptr<BodyStream> bodyStream(const Request& request);
    static void announce(Request& request, const std::shared_ptr<const HTTPURLResponse>& response);
    static void end(Request& request, std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error);

    Impl* impl_;  // never destroyed
};

/// Initialises the transport library once per process.
void ensureTransportInitialized();

}  // namespace velkora::platform
