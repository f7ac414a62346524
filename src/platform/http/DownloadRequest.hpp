#pragma once

#include "platform/http/DownloadDestination.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/RequestOutcome.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velkora::platform {

class TemporaryFile;

/// What a download delivers.
struct DownloadResponse {
    /// The request as sent; null when none could be made.
    std::shared_ptr<const URLRequest> request;
    /// The HTTP response, when one was received (any status).
    std::shared_ptr<const HTTPURLResponse> response;
    /// Where the body was stored; present exactly when there is no error.
    std::optional<std::filesystem::path> fileURL;
    /// Only for DownloadRequest::responseData: the stored body, read back.
    std::optional<Data> data;
    /// The transport error, or why the body could not be stored or read back.
    std::optional<Error> error;
};

/// A request whose reply body is written to a file as it arrives, never held in memory.
///
/// The body goes into a new file beside the destination that the destination rule names
/// (with no rule: into the session's temporary folder, where it stays). Only once the whole
/// body has arrived is that file renamed to the destination, so a file already there is
/// replaced by a complete body or not at all; a failed or cancelled download removes what it
/// wrote and leaves the destination as it was. A reply with any status is stored.
class DownloadRequest final : public Request {
public:
    using Completion = RequestOutcome<DownloadResponse>::Completion;

    /// A download for `urlRequest`, not started. Sessions make them; see Session::download.
    static std::shared_ptr<DownloadRequest> make(std::shared_ptr<const URLRequest> urlRequest, TransferOptions options,
                                                 DownloadDestinationRule destination,
                                                 std::filesystem::path temporaryDirectory);
    /// A download that could not be made: it has finished with `error`.
    static std::shared_ptr<DownloadRequest> failed(std::shared_ptr<const URLRequest> urlRequest, Error error);

    /// Calls `completion` exactly once with the outcome, on `queue` (the main queue when null),
    /// also when the download has finished already. The stored file is not read.
    void response(std::shared_ptr<DispatchQueue> queue, Completion completion);
    /// The same, with the stored file read back into `data` on `queue` first; a file that
    /// cannot be read makes the outcome that error. Holds the whole body in memory: for small
    /// downloads only.
    void responseData(std::shared_ptr<DispatchQueue> queue, Completion completion);

    /// The outcome once known, else null.
    std::shared_ptr<const DownloadResponse> result() const;

    DownloadRequest(Passkey, std::shared_ptr<const URLRequest> urlRequest, TransferOptions options,
                    DownloadDestinationRule destination, std::filesystem::path temporaryDirectory);
    ~DownloadRequest() override;

private:
    void didReceiveResponse(const std::shared_ptr<const HTTPURLResponse>& response) override;
    /// Inside a transport step, which exit waits for: asks the destination rule, makes the
    /// staging file and writes to it, and nothing more that could block.
    bool didReceive(const std::uint8_t* bytes, std::size_t count) override;
    void didFinish(std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error) override;
    void deliver() override;

    // Network thread; the first two also inside a transport step (from didReceive).
    bool openStagingFile(const HTTPURLResponse& response);
    std::optional<DownloadDestination> askDestination(const HTTPURLResponse& response);
    std::optional<Error> place(const DownloadDestination& destination);

    const DownloadDestinationRule destination_;
    const std::filesystem::path temporaryDirectory_;

    // Network thread until the transfer ends.
    std::shared_ptr<const HTTPURLResponse> announced_;
    std::unique_ptr<TemporaryFile> staging_;
    std::optional<Error> fileError_;
    // The outcome, made with the request, so that a download that runs out of memory while it
    // ends still has one to deliver.
    std::shared_ptr<DownloadResponse> prepared_;

    RequestOutcome<DownloadResponse> outcome_;
};

}  // namespace velkora::platform
