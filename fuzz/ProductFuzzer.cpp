// The product decoder against the product rules: a JSON value decodes exactly when the rules
// accept it, to what it says (a 32-bit quantity whole as written, finite prices); a decoded product can
// always be encoded again, and the encoded text decodes to an equal product. The text written
// for it is the very text nlohmann-json writes for the value it reads as.

#include "model/JSONTextWriter.hpp"
#include "model/StrictJSONReader.hpp"
#include "model/VelkoraJSON.hpp"
#include "support/ExactDocument.hpp"
#include "support/FuzzCheck.hpp"
#include "support/JSONMutator.hpp"
#include "support/RecordViews.hpp"
#include "support/ReplyRules.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

using namespace velkora;
using namespace velkora::fuzz;

VELKORA_FUZZ_JSON_MUTATOR("sku", "productId", "price", "listPrice", "brand", "categories", "attributes", "quantity")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    // The product decoder reads a reply's JSON value, not bytes: text that is not JSON has
    // nothing to decode.
    std::optional<nlohmann::json> value;
    try {
        value = parseReplyJSON(body);
    } catch (const StrictJSONError&) {
    }
    const auto document = ExactDocument::parse(body);
    fuzzCheck(value.has_value() == document.has_value(), "the rules read the same JSON as the library", body);
    if (!value) return 0;

    const auto product = productFromJSON(*value);
    const Expectation expected = ReplyRules::product(document);
    std::optional<nlohmann::json> decoded;
    if (product) decoded = viewOf(*product);
    checkAgainstRules(expected, decoded, body);
    if (!product) return 0;

    fuzzCheck(std::isfinite(product->price()) && std::isfinite(product->listPrice()),
              "a decoded product has finite prices", body);
    const auto encoded = toJSON(*product);
    fuzzCheck(encoded.has_value(), "a decoded product can be encoded", body);
    fuzzCheck(encoded->contains("attributes") && (*encoded)["attributes"].is_null() == !product->attributes(),
              "an encoded product writes its attributes, null when it has none", body, encoded->dump());

    const std::string text = encoded->dump();
    const auto written = writtenJSON([&](JSONTextWriter& writer) { writeJSON(writer, *product); });
    fuzzCheck(written && *written == text, "a product's written text is nlohmann-json's text of its value", body,
              "written: " + written.value_or("(refused)") + "\nobject:  " + text);
    const auto again = productFromJSON(parseReplyJSON(text));
    fuzzCheck(again && *again == *product, "an encoded product decodes to an equal product", body,
              "encoded: " + text);
    return 0;
}
