#pragma once

#include "platform/Error.hpp"
#include "platform/dispatch/WorkItem.hpp"
#include "platform/http/HTTPURLResponse.hpp"
#include "platform/http/URLRequest.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/http/RequestOutcome.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora::platform {

class BodyStream;
class CookieStorage;
class DispatchQueue;
class TransferEngine;

/// Names and keys of the notifications that every transfer posts to the default centre.
/// didResume, didSuspend and didCancel are posted on the thread that called resume, suspend or
/// cancel; didComplete on the network thread, before the completions are handed over. Observers
/// must not wait for other transfers there.
struct RequestNotification {
    static constexpr const char* didResume = "com.quendix.notification.name.task.didResume";
    static constexpr const char* didSuspend = "com.quendix.notification.name.task.didSuspend";
    static constexpr const char* didCancel = "com.quendix.notification.name.task.didCancel";
    static constexpr const char* didComplete = "com.quendix.notification.name.task.didComplete";
    /// In every one of them: the request, as a std::shared_ptr<Request>.
    static constexpr const char* taskKey = "com.quendix.notification.key.task";
    /// In didComplete of a data request that received a response: its body bytes (Data,
    /// possibly empty).
    static constexpr const char* responseDataKey = "com.quendix.notification.key.responseData";
};

/// How the transport treats one request; taken from the settings when the request is made.
struct TransferOptions {
    /// Time limit of the whole request, from start to last byte.
    double timeLimitSeconds = 60.0;
    /// PEM file of the certificate authorities to trust; empty: the system's.
    std::string caFile;
    /// Largest reply body (a download's file) in bytes, counted after decoding.
    std::uint64_t maximumReplyBytes = 4u * 1024 * 1024;
    /// The cookies of the session that made the request; none: cookies are neither kept nor sent.
    std::shared_ptr<CookieStorage> cookies;

    static TransferOptions fromSettings();
};

/// One HTTP transfer. Made by a Session; safe to resume, suspend and cancel from any thread.
/// A transfer in progress keeps its request alive, so the outcome is delivered even when
/// every caller has dropped it.
///
/// Subclasses decide where the body goes and how the outcome is handed over: they receive the
/// bytes and the end of the transfer on the network thread.
class Request : public std::enable_shared_from_this<Request> {
public:
    enum class State {
        initialized,  ///< made, not started
        resumed,      ///< running
        suspended,    ///< started, then suspended; still counts against its time limit
        cancelled,    ///< cancelled, about to finish with the URL error `cancelled`
        finished,     ///< outcome known
    };

    virtual ~Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    /// Unique among the requests of this process.
    std::uint64_t id() const noexcept { return id_; }
    /// The request as it is sent; null when none could be made (the request then failed at once).
    const std::shared_ptr<const URLRequest>& urlRequest() const noexcept { return urlRequest_; }
    const TransferOptions& options() const noexcept { return options_; }

    State state() const;
    /// True once cancel() took effect.
    bool isCancelled() const;

    /// Starts the transfer, or continues a suspended one. Posts didResume.
    void resume();
    /// Holds a running transfer. Posts didSuspend.
    void suspend();
    /// Ends the transfer with the URL error `cancelled` unless it has finished already. Posts
    /// didCancel, then didComplete when the transfer ends.
    void cancel();

protected:
    /// Only subclasses can make one: a request must be owned by a std::shared_ptr.
    struct Passkey {
        explicit Passkey() = default;
    };

    Request(std::shared_ptr<const URLRequest> urlRequest, TransferOptions options);

    /// Marks a request that could not be made as finished with `error`; no transfer, no
    /// notifications. Call right after construction, before the request is shared.
    void failWithoutTransfer(Error error);

    /// Network thread, once, right before the first body bytes: the response they belong to
    /// (the final one, after redirects). Not called for a reply without a body. Runs inside a
    /// transport step, which exit waits for: must not block, take a lock app code can hold, or
    /// call out to observers or completions (those belong in didFinish and deliver).
    virtual void didReceiveResponse(const std::shared_ptr<const HTTPURLResponse>& response);
    /// The body, when it is read while it is sent instead of being held in
    /// urlRequest()->httpBody. Asked for when the transfer starts, on the network thread outside
    /// request code, so exit waits for it too: return what is kept, never wait. None by default.
    virtual std::shared_ptr<BodyStream> bodyStream() const;
    /// Network thread, at most once, before the first body bytes: the size the reply announced
    /// for its body, never above the request's limit, so the body can be held without regrowing.
    /// Inside a transport step, like didReceiveResponse: must not block.
    virtual void willReceive(std::uint64_t bodySize);
    /// Network thread: body bytes as they arrive. False stops the transfer. Inside a transport
    /// step, like didReceiveResponse: must not block; writing a regular file is the most it may do.
    virtual bool didReceive(const std::uint8_t* bytes, std::size_t count) = 0;
    /// Once: the outcome. Keep it for delivery; do not call completions yet.
    virtual void didFinish(std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error) = 0;
    /// Values that didComplete carries besides the task.
    virtual void addCompletionInfo(NotificationUserInfo& userInfo) const;
    /// Hands the kept outcome to the completions; called after didComplete was posted.
    virtual void deliver() = 0;

    mutable std::mutex mutex_;

private:
    friend class TransferEngine;

    /// Ends the transfer with its outcome (network thread). Returns false when it had ended already.
    bool endTransfer(std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error) noexcept;
    void post(const char* name);

    const std::uint64_t id_;
    const std::shared_ptr<const URLRequest> urlRequest_;
    const TransferOptions options_;
    State state_ = State::initialized;  // guarded by mutex_
    bool cancelRequested_ = false;      // guarded by mutex_
};

/// What a data request delivers.
struct DataResponse {
    /// The request as sent; null when none could be made.
    std::shared_ptr<const URLRequest> request;
    /// The HTTP response, when one was received (any status).
    std::shared_ptr<const HTTPURLResponse> response;
    /// The body bytes, present (possibly empty) whenever a response was received.
    std::optional<Data> data;
    /// The transport or client error; a response with any status is not an error.
    std::optional<Error> error;
};

/// What a request whose answer is data keeps: the body bytes as they arrive, on the network
/// thread, and the outcome made of them once the transfer ends. The body is held once: it
/// moves into the outcome, and from there to a completion that takes it.
class DataOutcome {
public:
    using Completion = RequestOutcome<DataResponse>::Completion;
    using TakingCompletion = std::function<void(DataResponse)>;

    /// These two may throw std::bad_alloc; the transfer engine turns that into the request's error.
    void reserve(std::uint64_t count) { received_.reserve(static_cast<std::size_t>(count)); }
    void append(const std::uint8_t* bytes, std::size_t count) { received_.insert(received_.end(), bytes, bytes + count); }
    /// Keeps the outcome; the bytes received go with a response only.
    void settle(std::shared_ptr<const URLRequest> request, std::shared_ptr<const HTTPURLResponse> response,
                std::optional<Error> error);
    /// The body received, under the notifications' response-data key, when someone observes
    /// didComplete: the copy is made only for observers.
    void addCompletionInfo(NotificationUserInfo& userInfo) const;
    /// Runs the completions; the one that takes the body runs after the others.
    void deliver();

    void whenDelivered(std::shared_ptr<DispatchQueue> queue, Completion completion);
    /// Like whenDelivered, but the completion owns what it receives: when it was added before
    /// the outcome was known and before any other completion, the body is moved to it, and the
    /// outcome kept for result() and for later completions holds an empty body. Otherwise it
    /// receives a copy.
    void takeWhenDelivered(std::shared_ptr<DispatchQueue> queue, TakingCompletion completion);

    std::shared_ptr<const DataResponse> get() const { return outcome_.get(); }

    DataOutcome();
    ~DataOutcome();
    DataOutcome(const DataOutcome&) = delete;
    DataOutcome& operator=(const DataOutcome&) = delete;

private:
    // The taking completion with its own outcome, made when the completion is added: settling
    // and handing the outcome on then need no memory, so a request that ends for want of it
    // still reaches the operation that waits for it.
    using Delivery = CompletionItem<DataResponse, TakingCompletion>;
    struct Taker {
        Delivery* delivery = nullptr;  // owned until queued
        bool settled = false;          // its outcome is in the delivery
    };

    Data received_;  // network thread until the transfer ends
    std::shared_ptr<DataResponse> prepared_;  // the outcome, made with the request
    mutable std::mutex mutex_;
    bool settled_ = false;               // guarded by mutex_
    bool othersWaiting_ = false;         // guarded by mutex_
    std::optional<Taker> taker_;         // guarded by mutex_
    RequestOutcome<DataResponse> outcome_;
};

/// A request whose reply body is collected in memory.
class DataRequest final : public Request {
public:
    using Completion = RequestOutcome<DataResponse>::Completion;

    /// A request for `urlRequest`, not started. Sessions make them; see Session::request.
    static std::shared_ptr<DataRequest> make(std::shared_ptr<const URLRequest> urlRequest, TransferOptions options);
    /// A request that could not be made: it has finished with `error`.
    static std::shared_ptr<DataRequest> failed(std::shared_ptr<const URLRequest> urlRequest, Error error);

    /// Calls `completion` exactly once with the outcome, on `queue` (the main queue when null),
    /// also when the request has finished already. Each call adds one completion.
    void response(std::shared_ptr<DispatchQueue> queue, Completion completion);
    /// The same for a completion that keeps the body: see DataOutcome::takeWhenDelivered.
    void takeResponse(std::shared_ptr<DispatchQueue> queue, DataOutcome::TakingCompletion completion);

    /// The outcome once known, else null.
    std::shared_ptr<const DataResponse> result() const;

    DataRequest(Passkey, std::shared_ptr<const URLRequest> urlRequest, TransferOptions options);

private:
    void willReceive(std::uint64_t bodySize) override { data_.reserve(bodySize); }
    bool didReceive(const std::uint8_t* bytes, std::size_t count) override;
    void didFinish(std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error) override;
    void addCompletionInfo(NotificationUserInfo& userInfo) const override;
    void deliver() override;

    DataOutcome data_;
};

}  // namespace velkora::platform
