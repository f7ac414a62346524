#pragma once

#include "platform/Error.hpp"

#include <optional>
#include <string>

namespace velkora::platform {

class URLResult;

/// A value the HTTP client can take a request URL from.
class URLConvertible {
public:
    virtual ~URLConvertible() = default;
    /// The URL, or the error that keeps it from being made.
    virtual URLResult asURL() const = 0;
};

/// An absolute URL, parsed and normalised ("https://Example.com:443/a b" is not one: spaces
/// must be escaped). Cheap to copy.
class URL final : public URLConvertible {
public:
    /// The URL that `text` spells, or none when it is not an absolute URL.
    static std::optional<URL> string(const std::string& text);

    /// The normalised text of the whole URL.
    const std::string& absoluteString() const noexcept { return absoluteString_; }
    const std::string& scheme() const noexcept { return scheme_; }
    /// The host as written in the URL (an IPv6 literal keeps its brackets); empty when none.
    const std::string& host() const noexcept { return host_; }
    /// The port written in the URL, if any.
    std::optional<int> port() const noexcept { return port_; }
    /// The path; "/" when the URL has none.
    const std::string& path() const noexcept { return path_; }
    const std::optional<std::string>& query() const noexcept { return query_; }

    URLResult asURL() const override;

    friend bool operator==(const URL& a, const URL& b) { return a.absoluteString_ == b.absoluteString_; }

private:
    URL() = default;
    static std::optional<URL> parse(const std::string& text);
    std::string absoluteString_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
};

/// Either a URL or the error that keeps it from being made.
class URLResult {
public:
    URLResult(URL url) : url_(std::move(url)) {}          // NOLINT(google-explicit-constructor)
    URLResult(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return url_.has_value(); }
    /// The URL, or null on failure.
    const URL* url() const noexcept { return url_ ? &*url_ : nullptr; }
    /// The error, or null on success.
    const Error* error() const noexcept { return error_ ? &*error_ : nullptr; }

private:
    std::optional<URL> url_;
    std::optional<Error> error_;
};

inline URLResult URL::asURL() const { return *this; }

/// URL text taken as a URL source: fails with the URL error `badURL` when the text is not
/// an absolute URL.
class URLString final : public URLConvertible {
public:
    explicit URLString(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    URLResult asURL() const override;

private:
    std::string text_;
};

}  // namespace velkora::platform
