// The main of the test program that holds the in-process tests of every folder. One run takes
// one group, --velkora_group=FOLDER (the tests written directly in tests/FOLDER) or
// --velkora_group=FOLDER/FILE.cpp (the tests of one file), so each group runs in a process of
// its own, as when each was a program: the e2e files, for one, each need a fresh shared manager.
// A --gtest_filter given as well narrows the group. Without a group, a filter is needed: the
// whole program in one process is not how any of its tests was meant to run.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kFlag = "--velkora_group=";

// The path of a test's source below tests/, or empty when it is not there.
std::string pathInTests(const std::string& file) {
    const auto at = file.rfind("/tests/");
    if (at != std::string::npos) return file.substr(at + 7);
    if (file.rfind("tests/", 0) == 0) return file.substr(6);
    return {};
}

bool inGroup(const std::string& path, const std::string& group) {
    if (path == group) return true;  // one file
    const auto slash = path.rfind('/');
    return slash != std::string::npos && path.compare(0, slash, group) == 0 && slash == group.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::string group;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
            group = argv[i] + std::strlen(kFlag);
        } else {
            arguments.push_back(argv[i]);
        }
    }
    arguments.push_back(nullptr);
    int count = static_cast<int>(arguments.size()) - 1;
    ::testing::InitGoogleTest(&count, arguments.data());

    auto& tests = *::testing::UnitTest::GetInstance();
    // A name held twice could not be told apart by a filter: one group would run the other's test.
    std::map<std::string, std::string> fileOf;
    bool clash = false;
    for (int s = 0; s < tests.total_test_suite_count(); ++s) {
        const auto& suite = *tests.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const auto& info = *suite.GetTestInfo(t);
            const std::string name = std::string(suite.name()) + "." + info.name();
            const auto [it, added] = fileOf.emplace(name, info.file());
            if (!added) {
                std::fprintf(stderr, "test %s is defined twice: in %s and in %s\n", name.c_str(), it->second.c_str(),
                             info.file());
                clash = true;
            }
        }
    }
    if (clash) return 1;

    if (group.empty() && GTEST_FLAG_GET(filter) == "*" && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "name a group (%sFOLDER or %sFOLDER/FILE.cpp, as ctest -N --verbose shows) or a "
                             "--gtest_filter: each group runs in a process of its own\n", kFlag, kFlag);
        return 1;
    }
    if (!group.empty()) {
        // The group's tests are those the filter keeps; every other test is added to its negative part.
        std::string filter = GTEST_FLAG_GET(filter);
        std::string excluded;
        std::size_t selected = 0;
        for (const auto& [name, file] : fileOf) {
            if (inGroup(pathInTests(file), group)) {
                ++selected;
            } else {
                excluded += ":" + name;
            }
        }
        if (selected == 0) {
            std::fprintf(stderr, "no test is in group %s\n", group.c_str());
            return 1;
        }
        if (!excluded.empty()) {
            filter += filter.find('-') == std::string::npos ? "-" + excluded.substr(1) : excluded;
        }
        GTEST_FLAG_SET(filter, filter);
    }
    return RUN_ALL_TESTS();
}
