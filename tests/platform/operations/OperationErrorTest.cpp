/*
 * Checks how operation errors convert to a bridged error object and how nested errors are read
 * back and described. Every kind listed must report the same domain, a code no other kind uses,
 * and a description built from that domain and code. An error wrapped in two layers must expose
 * each layer and name all of them in its text.
 */
#include "OperationTestSupport.hpp"

#include <set>

using namespace optest;

namespace {

TEST(OperationError, EachKindConvertsToItsOwnDomainWithADistinctCode) {
    const std::vector<Error> errors = {
        RequirementNotSatisfiedError{},
        UnknownError{},
        FailedDependencyError(TestError(1)),
        CancelledDependencyError(TestError(2)),
        FailedDependenciesError({TestError(3)}),
        CancelledDependenciesError{},
        CancelledParentError(TestError(4)),
    };
    std::set<std::int64_t> codes;
    for (const auto& error : errors) {
        velkora::NSError object = error.bridged();
        EXPECT_EQ(object.domain(), "Velkora.OperationError");
        codes.insert(object.code());
        EXPECT_EQ(object.localizedDescription(),
                  "The operation couldn\u2019t be completed. (Velkora.OperationError error " + std::to_string(object.code()) + ".)");
    }
    // The set drops repeated codes, so equal sizes mean all seven codes differ.
    EXPECT_EQ(codes.size(), errors.size());
}

TEST(OperationError, CarriedErrorsStayReadableAndNamedInDescriptions) {
    Error nested = CancelledParentError(FailedDependencyError(TestError(5)));
    const auto* parent = nested.as<CancelledParentError>();
    ASSERT_NE(parent, nullptr);
    ASSERT_TRUE(parent->underlying());
    const auto* failed = parent->underlying()->as<FailedDependencyError>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(testErrorNumber(failed->underlying()), 5);

    std::string text = describe(nested);
    EXPECT_NE(text.find("cancelled parent"), std::string::npos) << text;
    EXPECT_NE(text.find("failed dependency"), std::string::npos) << text;
    EXPECT_NE(text.find("Test.TestError 5"), std::string::npos) << text;
    EXPECT_EQ(describe(std::optional<Error>{}), "no error");
    // Built without an argument, it carries no underlying error.
    EXPECT_FALSE(CancelledParentError().underlying().has_value());
}

}  // namespace
