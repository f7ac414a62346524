// The bounds of a session's cookies across hosts, with limits small enough to reach: the
// exchanges themselves are in the hostile reply tests.
#include "platform/http/CookieStorage.hpp"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velkora::testing {
namespace {

using platform::CookieStorage;

// Puts cookies in the storage as replies would, and lists the ones still in force.
class Jar {
public:
    explicit Jar(platform::CookieLimits limits) : storage_(CookieStorage::make(limits)), easy_(curl_easy_init()) {
        curl_easy_setopt(easy_, CURLOPT_SHARE, storage_->handle());
    }
    ~Jar() { curl_easy_cleanup(easy_); }

    // A reply from `host` setting `names`, each with a value of `valueSize` bytes.
    void reply(const std::string& host, const std::vector<std::string>& names, std::size_t valueSize = 8) {
        for (const auto& name : names) {
            const std::string line = host + "\tFALSE\t/\tTRUE\t0\t" + name + "\t" + std::string(valueSize, 'v');
            curl_easy_setopt(easy_, CURLOPT_COOKIELIST, line.c_str());
        }
        storage_->bound(names);
    }

    std::set<std::string> kept() const {
        std::set<std::string> found;
        curl_slist* list = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_COOKIELIST, &list);
        for (auto* item = list; item; item = item->next) {
            const std::string line = item->data;
            std::vector<std::string> fields;
            for (std::size_t start = 0;;) {
                const auto tab = line.find('\t', start);
                fields.push_back(line.substr(start, tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            if (fields.size() >= 6 && fields[4] == "0") found.insert(fields[0] + "/" + fields[5]);  // not expired
        }
        curl_slist_free_all(list);
        return found;
    }

private:
    std::shared_ptr<CookieStorage> storage_;
    CURL* easy_;
};

TEST(CookieStorageTest, KeepsTheMostRecentlySetPerHostAndInAllAndNoneTooLarge) {
    Jar jar(platform::CookieLimits{3, 5, 64});
    jar.reply("a.test", {"a1", "a2"});
    jar.reply("a.test", {"a3", "a4"});
    EXPECT_EQ(jar.kept(), (std::set<std::string>{"a.test/a2", "a.test/a3", "a.test/a4"})) << "three per host";

    jar.reply("a.test", {"a2"});  // set again: now the most recent of its host
    jar.reply("a.test", {"a5"});
    EXPECT_EQ(jar.kept(), (std::set<std::string>{"a.test/a2", "a.test/a4", "a.test/a5"}));

    jar.reply("b.test", {"b1", "b2", "b3"});  // six in all: the oldest of any host goes
    EXPECT_EQ(jar.kept(), (std::set<std::string>{"a.test/a2", "a.test/a5", "b.test/b1", "b.test/b2", "b.test/b3"}));

    jar.reply("c.test", {"fits"}, 64 - 4);
    jar.reply("c.test", {"large"}, 64 - 5 + 1);
    const auto kept = jar.kept();
    EXPECT_TRUE(kept.count("c.test/fits")) << "name and value of 64 bytes are kept";
    EXPECT_FALSE(kept.count("c.test/large")) << "one byte more is not";
    EXPECT_EQ(kept.size(), 5u);
}

}  // namespace
}  // namespace velkora::testing
