// The multipart form: its exact encoding, in memory and to a file, and its failures.
#include "TransferTestHelpers.hpp"

#include "platform/http/FileTransferError.hpp"
#include "platform/http/MultipartFormData.hpp"

#include <regex>

namespace velkora::testing {
namespace {

using platform::FileTransferError;
using platform::MultipartFormData;

class MultipartFormDataTest : public ::testing::Test {
protected:
    TempDir files_;
};

std::string encoded(MultipartFormData& form) {
    platform::Data bytes;
    const auto error = form.encode(bytes);
    EXPECT_FALSE(error) << error->bridged().localizedDescription();
    return text(bytes);
}

TEST_F(MultipartFormDataTest, EncodesBytesFilesAndStreamsInOrder) {
    writeFile(files_.path() / "photo.png", "PNG");
    MultipartFormData form("B");
    form.append(data("value"), "field");
    form.append(data("{}"), "doc", "doc.json", "application/json");
    form.append(files_.path() / "photo.png", "photo");
    // The stream holds sixteen characters but the part announces 7, so only "stream!" is encoded
    // and the rest stays unread.
    form.append(std::make_shared<std::istringstream>("stream! and more"), 7, "log", "log.txt", "text/plain");

    // Parts follow in append order, each opened by --B and its headers. A part without a filename
    // gets no Content-Type, and a file part takes its type from its extension (.png gives
    // image/png). The body ends with --B--.
    const std::string expected =
        "--B\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue"
        "\r\n--B\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"doc.json\"\r\n"
        "Content-Type: application/json\r\n\r\n{}"
        "\r\n--B\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"photo.png\"\r\n"
        "Content-Type: image/png\r\n\r\nPNG"
        "\r\n--B\r\nContent-Disposition: form-data; name=\"log\"; filename=\"log.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nstream!"
        "\r\n--B--\r\n";
    EXPECT_EQ(form.partCount(), 4u);
    EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=B");
    // contentLength() is known before anything is encoded and must equal the exact byte count of
    // the encoded body.
    EXPECT_EQ(form.contentLength(), expected.size());
    EXPECT_EQ(encoded(form), expected);
}

TEST_F(MultipartFormDataTest, AFileEncodesTheSameInMemoryAndOnDisk) {
    const std::string big = pattern(300 * 1024);
    writeFile(files_.path() / "big.bin", big);
    // build makes fresh streams on every call, so each form reads its own copy of the 200 KiB
    // part; the shared boundary makes the outputs comparable.
    auto build = [&](MultipartFormData& form) {
        form.append(data(pattern(1000, 3)), "bytes", "b.bin", "application/octet-stream");
        form.append(files_.path() / "big.bin", "file");
        form.append(std::make_shared<std::istringstream>(pattern(200 * 1024, 5)), 200 * 1024, "stream", "s.bin",
                    "application/octet-stream");
    };
    MultipartFormData inMemory("same-boundary");
    build(inMemory);
    MultipartFormData onDisk("same-boundary");
    build(onDisk);

    const auto memory = encoded(inMemory);
    ASSERT_FALSE(onDisk.writeEncodedData(files_.path() / "form.bin"));
    // Compared with == so that a mismatch does not print half a megabyte of binary in full.
    EXPECT_TRUE(readFile(files_.path() / "form.bin") == memory);
    EXPECT_EQ(memory.size(), inMemory.contentLength());
    EXPECT_NE(memory.find(big), std::string::npos);

    // An existing file is not overwritten.
    MultipartFormData again("same-boundary");
    build(again);
    const auto error = again.writeEncodedData(files_.path() / "form.bin");
    ASSERT_TRUE(error && error->is<FileTransferError>());
    EXPECT_EQ(error->as<FileTransferError>()->kind(), FileTransferError::cannotWriteFile);
}

TEST_F(MultipartFormDataTest, NamesCannotBreakOutOfTheirHeaderField) {
    MultipartFormData form("B");
    form.append(data("x"), "na\"me\r\nX-Injected: 1", std::string("fi\"le\n.txt"), std::string("text/plain\r\nX-Other: 2"));
    const auto bytes = encoded(form);
    // Quotes and line breaks are percent-encoded (" as %22, CR as %0D, LF as %0A), so the name
    // stays inside its quotes; the colon and space are left as they are.
    EXPECT_NE(bytes.find("name=\"na%22me%0D%0AX-Injected: 1\"; filename=\"fi%22le%0A.txt\""), std::string::npos);
    EXPECT_EQ(bytes.find("\r\nX-Injected"), std::string::npos);
    EXPECT_EQ(bytes.find("\r\nX-Other"), std::string::npos);
}

TEST_F(MultipartFormDataTest, PartsThatCannotBeReadMakeTheFormFail) {
    fs::create_directories(files_.path() / "folder");
    struct Row {
        const char* name;
        std::function<void(MultipartFormData&)> add;
        FileTransferError::Kind kind;
    };
    // File parts that cannot be read fail as cannotReadFile; a stream that ends early (5 of 100
    // bytes) or is null fails as multipartEncodingFailed.
    const std::vector<Row> rows = {
        {"missing file", [&](MultipartFormData& f) { f.append(files_.path() / "missing.txt", "f"); },
         FileTransferError::cannotReadFile},
        {"a folder as the file", [&](MultipartFormData& f) { f.append(files_.path() / "folder", "f"); },
         FileTransferError::cannotReadFile},
        {"stream shorter than announced",
         [](MultipartFormData& f) { f.append(std::make_shared<std::istringstream>("short"), 100, "s", "s", "text/plain"); },
         FileTransferError::multipartEncodingFailed},
        {"no stream", [](MultipartFormData& f) { f.append(nullptr, 1, "s", "s", "text/plain"); },
         FileTransferError::multipartEncodingFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MultipartFormData form;
        // A valid part comes first, so the failure happens after some bytes have already been
        // produced.
        form.append(data("fine"), "first");
        row.add(form);
        platform::Data bytes;
        const auto error = form.encode(bytes);
        ASSERT_TRUE(error && error->is<FileTransferError>());
        EXPECT_EQ(error->as<FileTransferError>()->kind(), row.kind);
        // Nothing is left on disk either.
        MultipartFormData again;
        // A fresh form, since the first one has already read its stream part; add makes a new
        // stream on each call.
        again.append(data("fine"), "first");
        row.add(again);
        // out.bin is the same path for every row, so each failed write must leave no file behind.
        EXPECT_TRUE(again.writeEncodedData(files_.path() / "out.bin"));
        EXPECT_FALSE(fs::exists(files_.path() / "out.bin"));
    }
}

TEST_F(MultipartFormDataTest, StoppingEndsTheEncodingAndRemovesTheFile) {
    MultipartFormData form;
    form.append(std::make_shared<std::istringstream>(pattern(512 * 1024)), 512 * 1024, "s", "s.bin", "a/b");
    int asked = 0;
    bool stopped = false;
    // The callback answers false on its first two calls and true from the third on (asked 3 > 2);
    // the pointer receives whether the encoding was stopped.
    const auto error = form.writeEncodedData(files_.path() / "out.bin", [&] { return ++asked > 2; }, &stopped);
    // Stopping is not an error: no error is returned, the flag is set and the partial file is
    // deleted.
    EXPECT_FALSE(error);
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(fs::exists(files_.path() / "out.bin"));
}

TEST_F(MultipartFormDataTest, AnEmptyFormEncodesToNothingAndBoundariesDiffer) {
    MultipartFormData form;
    EXPECT_EQ(form.contentLength(), 0u);
    EXPECT_EQ(encoded(form), "");
    // A default boundary is velkora.boundary. followed by 16 lowercase hex digits, and two forms
    // get different ones.
    EXPECT_TRUE(std::regex_match(form.boundary(), std::regex("velkora\\.boundary\\.[0-9a-f]{16}")));
    EXPECT_NE(MultipartFormData().boundary(), form.boundary());
    // mimeType looks only at the extension and ignores its case: .JPG gives image/jpeg, and a name
    // without an extension falls back to application/octet-stream.
    EXPECT_EQ(MultipartFormData::mimeType("a/b.JPG"), "image/jpeg");
    EXPECT_EQ(MultipartFormData::mimeType("noextension"), "application/octet-stream");
}

}  // namespace
}  // namespace velkora::testing
