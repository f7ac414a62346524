/*
 * Runs the lifecycle shared by every HTTP request and the in-memory outcome of a data request.
 * resume, suspend and cancel change the state under the request's mutex, post a notification on
 * the caller's thread and then hand the request to the transfer engine. The engine calls
 * endTransfer once the transfer is over, which stores the outcome through didFinish, posts
 * didComplete and then calls deliver. DataRequest sends its body bytes and its outcome to a
 * DataOutcome, which can move the body to a single taking completion or hand shared copies to the
 * others.
 */
#include "platform/http/Request.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/TransferEngine.hpp"
#include "platform/http/URLError.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <atomic>

namespace velkora::platform {

namespace {
// The atomic increment keeps ids distinct even when requests are made on several threads at once;
// the first id is 1.
std::uint64_t nextRequestId() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}
}  // namespace

TransferOptions TransferOptions::fromSettings() {
    const auto settings = VelkoraSettings::current();
    TransferOptions options;
    options.timeLimitSeconds = settings.requestTimeLimitSeconds;
    options.caFile = settings.caFile;
    // A setting of 0 keeps the default limit of 4 MiB from TransferOptions.
    if (settings.maximumReplyBytes > 0) options.maximumReplyBytes = settings.maximumReplyBytes;
    return options;
}

Request::Request(std::shared_ptr<const URLRequest> urlRequest, TransferOptions options)
    : id_(nextRequestId()), urlRequest_(std::move(urlRequest)), options_(std::move(options)) {}

Request::State Request::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool Request::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelRequested_;
}

void Request::resume() {
    {
        std::lock_guard lock(mutex_);
        // A second resume, or a resume after cancel or finish, does nothing and posts nothing.
        if (state_ != State::initialized && state_ != State::suspended) return;
        state_ = State::resumed;
    }
    // Posted before the engine sees the request, so didResume always precedes didComplete.
    post(RequestNotification::didResume);
    // shared_from_this needs the request to be owned by a std::shared_ptr, which the Passkey
    // constructors and make guarantee.
    TransferEngine::shared().schedule(shared_from_this());
}

void Request::suspend() {
    {
        std::lock_guard lock(mutex_);
        // Only a running transfer can be suspended; the engine is told too so it can hold the
        // transfer.
        if (state_ != State::resumed) return;
        state_ = State::suspended;
    }
    post(RequestNotification::didSuspend);
    TransferEngine::shared().schedule(shared_from_this());
}

void Request::cancel() {
    {
        std::lock_guard lock(mutex_);
        // Cancelling works from initialized, resumed or suspended; a second cancel, or one after
        // finishing, is a no-op. endTransfer later reads cancelRequested_ to replace the outcome.
        if (state_ == State::finished || cancelRequested_) return;
        cancelRequested_ = true;
        state_ = State::cancelled;
    }
    post(RequestNotification::didCancel);
    TransferEngine::shared().schedule(shared_from_this());
}

// Runs on the caller's thread with no transfer engine involved. Completions added afterwards still
// run at once, because the outcome has already been delivered.
void Request::failWithoutTransfer(Error error) {
    {
        std::lock_guard lock(mutex_);
        state_ = State::finished;
    }
    didFinish(nullptr, std::move(error));
    deliver();
}

void Request::addCompletionInfo(NotificationUserInfo&) const {}

void Request::didReceiveResponse(const std::shared_ptr<const HTTPURLResponse>&) {}

void Request::willReceive(std::uint64_t) {}

std::shared_ptr<BodyStream> Request::bodyStream() const { return nullptr; }

bool Request::endTransfer(std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error) noexcept {
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        // Only the first end counts, whether it came from the engine or from a cancel; any later
        // call returns false.
        if (state_ == State::finished) return false;
        state_ = State::finished;
        cancelled = cancelRequested_;
    }
    // A cancel that took effect before the outcome was known decides the outcome, so a caller
    // that cancelled always hears `cancelled`.
    if (cancelled) {
        // A response that arrived before the cancel is dropped, so the outcome carries only the
        // cancellation error.
        response = nullptr;
        try {
            // With no URL request the error gets an empty URL string.
            error = Error(URLError(URLError::cancelled, urlRequest_ ? urlRequest_->url.absoluteString() : std::string()));
        } catch (...) {
            error = urlErrorWithoutMemory();
        }
    }
    // Whatever runs out of memory here, the request still ends and its completions hear of it.
    try {
        didFinish(std::move(response), std::move(error));
    } catch (...) {
        try {
            // Second attempt, with no response and an out-of-memory error, so the outcome is still
            // stored.
            didFinish(nullptr, urlErrorWithoutMemory());
        } catch (...) {
        }
    }
    try {
        // Every didComplete carries the task; a subclass may add more, such as the response body.
        NotificationUserInfo userInfo{{RequestNotification::taskKey, shared_from_this()}};
        addCompletionInfo(userInfo);
        NotificationCenter::defaultCenter().post(RequestNotification::didComplete, std::move(userInfo));
    } catch (...) {
        // Observers of the notification miss this one; the request's own completions do not.
    }
    try {
        // deliver runs after the notification is posted, which keeps the order promised to
        // observers.
        deliver();
    } catch (...) {
    }
    return true;
}

void Request::post(const char* name) {
    // Used by resume, suspend and cancel, so these notifications are posted on the caller's
    // thread.
    NotificationCenter::defaultCenter().post(name, {{RequestNotification::taskKey, shared_from_this()}});
}

// MARK: DataRequest

DataRequest::DataRequest(Passkey, std::shared_ptr<const URLRequest> urlRequest, TransferOptions options)
    : Request(std::move(urlRequest), std::move(options)) {}

std::shared_ptr<DataRequest> DataRequest::make(std::shared_ptr<const URLRequest> urlRequest, TransferOptions options) {
    // make_shared needs a public constructor; the protected Passkey keeps code outside Request's
    // subclasses from calling it.
    return std::make_shared<DataRequest>(Passkey(), std::move(urlRequest), std::move(options));
}

std::shared_ptr<DataRequest> DataRequest::failed(std::shared_ptr<const URLRequest> urlRequest, Error error) {
    // Default options, not settings, because no transfer ever runs.
    auto request = make(std::move(urlRequest), TransferOptions{});
    request->failWithoutTransfer(std::move(error));
    return request;
}

void DataRequest::response(std::shared_ptr<DispatchQueue> queue, Completion completion) {
    data_.whenDelivered(std::move(queue), std::move(completion));
}

void DataRequest::takeResponse(std::shared_ptr<DispatchQueue> queue, DataOutcome::TakingCompletion completion) {
    data_.takeWhenDelivered(std::move(queue), std::move(completion));
}

std::shared_ptr<const DataResponse> DataRequest::result() const { return data_.get(); }

bool DataRequest::didReceive(const std::uint8_t* bytes, std::size_t count) {
    // Never asks the engine to stop the transfer; the reply-size limit is enforced by the
    // transport, not here.
    data_.append(bytes, count);
    return true;
}

void DataRequest::didFinish(std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error) {
    data_.settle(urlRequest(), std::move(response), std::move(error));
}

void DataRequest::addCompletionInfo(NotificationUserInfo& userInfo) const { data_.addCompletionInfo(userInfo); }

void DataRequest::deliver() { data_.deliver(); }

namespace {

// A completion that takes its own copy of the outcome gets one, or, when there is no memory for
// the copy, the outcome of a request that ran out of memory: it is never left without an answer.
DataResponse copyOrFailure(const DataResponse& outcome) noexcept {
    try {
        return outcome;
    } catch (...) {
        // The fallback keeps the URL request but has no response and no data.
        DataResponse failed;
        failed.request = outcome.request;
        failed.error = urlErrorWithoutMemory();
        return failed;
    }
}

}  // namespace

// The outcome is allocated up front so that settle needs no memory when the request ends for want
// of it.
DataOutcome::DataOutcome() : prepared_(std::make_shared<DataResponse>()) {}

DataOutcome::~DataOutcome() {
    // A taking completion that was never queued, because deliver did not run, is owned here and
    // must be discarded.
    if (taker_ && taker_->delivery != nullptr) taker_->delivery->discard();
}

void DataOutcome::settle(std::shared_ptr<const URLRequest> request, std::shared_ptr<const HTTPURLResponse> response,
                         std::optional<Error> error) {
    // Allocates nothing: the outcome was made with the request, and moves carry the rest.
    std::shared_ptr<DataResponse> outcome = std::move(prepared_);
    outcome->request = std::move(request);
    Data body = std::move(received_);
    // Puts the moved-from buffer back into a known empty state.
    received_ = Data();
    outcome->response = std::move(response);
    outcome->error = std::move(error);
    std::lock_guard lock(mutex_);
    settled_ = true;
    // The body moves to the taker only when it was the sole completion added before settling.
    // Example: takeResponse, then end → the taker gets the body. response, then takeResponse, then
    // end → everyone gets copies of the kept outcome.
    if (taker_ && !othersWaiting_) {
        // The only completion so far takes the body; the kept outcome has an empty one.
        auto& taken = taker_->delivery->value;
        taken.request = outcome->request;
        taken.response = outcome->response;
        taken.error = outcome->error;
        // With no response, such as after a transport error or a cancel, data stays empty (no
        // value) for every completion.
        if (outcome->response) taken.data = std::move(body);
        taker_->settled = true;
    } else if (outcome->response) {
        outcome->data = std::move(body);
    }
    // Stored after the taker is filled, while mutex_ is still held, so addCompletionInfo sees one
    // consistent state.
    outcome_.set(std::move(outcome));
}

void DataOutcome::addCompletionInfo(NotificationUserInfo& userInfo) const {
    // The body is copied only when someone observes didComplete.
    if (!NotificationCenter::defaultCenter().hasObservers(RequestNotification::didComplete)) return;
    std::shared_ptr<const DataResponse> holder;
    std::optional<Data> taken;
    {
        std::lock_guard lock(mutex_);
        if (taker_ && taker_->settled) {
            // Once the taker is settled, the body lives only in its delivery; it is copied under
            // the lock.
            taken = taker_->delivery->value.data;
        } else {
            holder = outcome_.get();
        }
    }
    if (taken) {
        userInfo.emplace(RequestNotification::responseDataKey, *taken);
    } else if (holder && holder->data) {
        userInfo.emplace(RequestNotification::responseDataKey, *holder->data);
    }
}

void DataOutcome::whenDelivered(std::shared_ptr<DispatchQueue> queue, Completion completion) {
    if (!completion) return;
    {
        std::lock_guard lock(mutex_);
        // A plain completion waiting before settlement means the body cannot go to a taker alone.
        if (!settled_) othersWaiting_ = true;
    }
    outcome_.whenDelivered(std::move(queue), std::move(completion));
}

void DataOutcome::takeWhenDelivered(std::shared_ptr<DispatchQueue> queue, TakingCompletion completion) {
    if (!completion) return;
    {
        std::lock_guard lock(mutex_);
        if (!settled_ && !taker_) {
            // Only the first taker added before settlement gets a prepared delivery; a null queue
            // means the main queue.
            taker_ = Taker{new Delivery(queue ? std::move(queue) : DispatchQueue::main(), std::move(completion))};
            return;
        }
        // Later takers, or ones added after settlement, are queued like plain completions and
        // receive a copy.
        if (!settled_) othersWaiting_ = true;
    }
    outcome_.whenDelivered(std::move(queue),
                           [completion = std::move(completion)](const DataResponse& outcome) { completion(copyOrFailure(outcome)); });
}

void DataOutcome::deliver() {
    std::optional<Taker> taker;
    {
        std::lock_guard lock(mutex_);
        // Clearing taker_ keeps the destructor from discarding a delivery that is about to be
        // queued.
        taker.swap(taker_);
    }
    // Plain completions are queued before the taker, so the taker is dispatched last.
    outcome_.deliver();
    if (!taker) return;
    if (!taker->settled) {
        // Another completion came first: this one gets a copy like the rest, or the outcome of
        // a request that ran out of memory.
        auto& taken = taker->delivery->value;
        if (const auto outcome = outcome_.get()) {
            taken = copyOrFailure(*outcome);
        } else {
            // When no outcome was set, the taker still gets an answer: an out-of-memory error.
            taken.error = urlErrorWithoutMemory();
        }
    }
    // Ownership of the delivery passes to the queue; the pointer is cleared so nothing else
    // discards it.
    Delivery& delivery = *std::exchange(taker->delivery, nullptr);
    delivery.queue->async(delivery);  // allocates nothing
}

}  // namespace velkora::platform
