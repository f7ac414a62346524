#pragma once

#include "platform/http/Request.hpp"
#include "platform/http/RequestOutcome.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velkora::platform {

/// A request that sends a given body (bytes held in the URL request, or a body stream read
/// while it is sent) and collects the reply body in memory. Delivers what a data request
/// delivers.
class UploadRequest final : public Request {
public:
    using Completion = RequestOutcome<DataResponse>::Completion;

    /// An upload of `urlRequest` (its body included), not started. With a `stream`, the body
    /// is read from it instead. A `temporaryFile` is removed as soon as the transfer has ended
    /// (and at the latest when the request goes). Sessions make them; see Session::upload.
    static std::shared_ptr<UploadRequest> make(std::shared_ptr<const URLRequest> urlRequest, TransferOptions options,
                                               std::shared_ptr<BodyStream> stream = nullptr,
                                               std::optional<std::filesystem::path> temporaryFile = std::nullopt);
    /// An upload that could not be made: it has finished with `error`.
    static std::shared_ptr<UploadRequest> failed(std::shared_ptr<const URLRequest> urlRequest, Error error);

    /// Calls `completion` exactly once with the outcome, on `queue` (the main queue when null),
    /// also when the request has finished already. Each call adds one completion.
    void response(std::shared_ptr<DispatchQueue> queue, Completion completion);
    /// The same for a completion that keeps the body: see DataOutcome::takeWhenDelivered.
    void takeResponse(std::shared_ptr<DispatchQueue> queue, DataOutcome::TakingCompletion completion);

    /// The outcome once known, else null.
    std::shared_ptr<const DataResponse> result() const;

    /// The number of body bytes the request sends.
    std::uint64_t bodySize() const;

    UploadRequest(Passkey, std::shared_ptr<const URLRequest> urlRequest, TransferOptions options,
                  std::shared_ptr<BodyStream> stream, std::optional<std::filesystem::path> temporaryFile);
    ~UploadRequest() override;

private:
    std::shared_ptr<BodyStream> bodyStream() const override { return stream_; }
    void willReceive(std::uint64_t bodySize) override { data_.reserve(bodySize); }
    bool didReceive(const std::uint8_t* bytes, std::size_t count) override;
    void didFinish(std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error) override;
    void addCompletionInfo(NotificationUserInfo& userInfo) const override;
    void deliver() override;
    void removeTemporaryFile();

    const std::shared_ptr<BodyStream> stream_;
    std::optional<std::filesystem::path> temporaryFile_;  // guarded by mutex_

    DataOutcome data_;
};

}  // namespace velkora::platform
