/*
 * Supplies the shared benchmark helpers: a stub server run as a spawned child and driven by a line
 * protocol over pipes, a forked variant of it, temporary directories, cart and configuration
 * fixtures, a delegate that counts results, /proc readings, a JSON re-encoding reference, a
 * reusable libcurl client and table output. StubProcess first reads a "ready" line from the child.
 * After that, each command writes one line and reads one reply line, and requestsSince also reads
 * length-prefixed bodies. Closing the child's input ends the services, and both destructors then
 * reap the child.
 */
#include "BenchSupport.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

// The environment handed unchanged to posix_spawn, so the server sees the same variables as this
// process.
extern char** environ;

namespace velkora::bench {

namespace fs = std::filesystem;

// MARK: StubProcess

StubProcess::StubProcess() {
    // The server binary is found next to the running executable by resolving /proc/self/exe.
    const fs::path server = fs::read_symlink("/proc/self/exe").parent_path() / "bench_stub_server";
    // toChild carries commands into the child's stdin; fromChild carries its stdout back.
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // The parent's ends are closed in the child, so closing toChild_ here really delivers end of
    // input to the child.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    // Outside callgrind even when this process runs under it: valgrind follows exec only
    // with --trace-children=yes, which the instructions figure does not use.
    const std::string program = server.string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int spawned = ::posix_spawn(&child_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // Once the parent has dropped the child's ends, only the child holds them, so fromChild
    // reaches EOF when the child exits.
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    toChild_ = ::fdopen(toChild[1], "w");
    fromChild_ = ::fdopen(fromChild[0], "r");
    std::istringstream ready(readLine());
    std::string word;
    int port = 0;
    ready >> word >> port >> caFile_;
    if (word != "ready" || port <= 0) throw std::runtime_error("the stub services did not start");
    hostPort_ = "127.0.0.1:" + std::to_string(port);
}

StubProcess::~StubProcess() {
    if (toChild_) std::fclose(toChild_);  // end of input stops the services
    if (fromChild_) std::fclose(fromChild_);
    // Runs after the input stream is closed, so the child can see end of input, stop and be reaped
    // here.
    if (child_ > 0) {
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
}

void StubProcess::useForSettings(const std::string& storageDirectory) const {
    // Starts from the current settings so unrelated fields survive, then points all four hosts at
    // the one stub port.
    auto settings = VelkoraSettings::current();
    settings.defaultServer = hostPort_;
    settings.preproductionServer = hostPort_;
    settings.defaultTrackingServer = hostPort_;
    settings.tolvermark = hostPort_;
    settings.caFile = caFile_;
    settings.reachabilityProbeURL = "https://localhost/";
    settings.storageDirectory = storageDirectory;
    VelkoraSettings::set(settings);
}

std::string StubProcess::readLine() {
    std::string line;
    // The newline is dropped; at EOF whatever was read is returned, possibly empty, so a vanished
    // child yields empty replies instead of an exception.
    for (int c; (c = std::fgetc(fromChild_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
}

void StubProcess::readExactly(std::string& into, std::size_t bytes) {
    into.resize(bytes);
    // fread waits until all bytes arrive or the stream ends; a short read means the child quit
    // mid-body.
    if (bytes != 0 && std::fread(into.data(), 1, bytes, fromChild_) != bytes) {
        throw std::runtime_error("the stub services ended early");
    }
}

std::string StubProcess::command(const std::string& line) {
    std::fputs((line + "\n").c_str(), toChild_);
    // The stream is buffered, so without the flush the child would never see the command and
    // readLine would block.
    std::fflush(toChild_);
    return readLine();
}

void StubProcess::stallConnect(bool stall) { command(stall ? "stall-connect" : "answer-connect"); }

std::size_t StubProcess::count() {
    // The reply is "<word> <n>"; if it does not parse, n stays 0.
    std::istringstream reply(command("count"));
    std::string word;
    std::size_t n = 0;
    reply >> word >> n;
    return n;
}

bool StubProcess::waitFor(const std::string& path, std::size_t count) {
    // True only for the exact reply "waited 1"; an empty reply from a dead child is false.
    return command("wait " + path + " " + std::to_string(count)) == "waited 1";
}

std::vector<Recorded> StubProcess::requestsSince(std::size_t from) {
    // The header gives n; each record is then a line "<port> <path> <nanoseconds> <bytes>"
    // followed by exactly that many body bytes, so bodies may contain newlines.
    std::istringstream header(command("requests " + std::to_string(from)));
    std::string word;
    std::size_t n = 0;
    header >> word >> n;
    std::vector<Recorded> result(n);
    for (auto& request : result) {
        std::istringstream line(readLine());
        std::size_t bytes = 0;
        line >> request.remotePort >> request.path >> request.arrivalNanoseconds >> bytes;
        readExactly(request.body, bytes);
    }
    return result;
}

std::size_t connectionCount(const std::vector<Recorded>& requests) {
    std::set<int> ports;
    // Requests sharing a remote port share a connection; ports 5000, 5000 and 5001 count as 2.
    for (const auto& request : requests) ports.insert(request.remotePort);
    return ports.size();
}

// MARK: ScratchDir

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "velkora-bench-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the created directory's
    // path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// MARK: Fixtures

VelkoraCart benchCart(int itemCount) {
    std::vector<VelkoraProduct> items;
    items.reserve(static_cast<std::size_t>(itemCount));
    double total = 0;
    std::int32_t quantity = 0;
    // Item i costs 9.99 + 3.5·i, with quantity 1 + i % 3; for i = 2 that is 16.99 × 3, adding
    // 50.97 to total and 3 to quantity.
    for (int i = 0; i < itemCount; ++i) {
        const double price = 9.99 + i * 3.5;
        const std::int32_t count = 1 + i % 3;
        items.emplace_back(
            "SKU-" + std::to_string(100000 + i), "product-" + std::to_string(5000 + i), price, price + 5,
            "Brand " + std::to_string(i % 4), std::vector<std::string>{"Garden", "Tools " + std::to_string(i % 5)},
            std::map<std::string, std::string>{{"color", "green"}, {"size", std::to_string(i % 7)}}, count);
        total += price * count;
        quantity += count;
    }
    // The accumulated total is passed for both total arguments.
    return VelkoraCart("cart-0c5e7a", std::move(items), total, total, quantity, 12.5);
}

VelkoraProduct benchProduct() {
    // Matches cart item i = 3: price 9.99 + 10.5 = 20.49, Brand 3 % 4, Tools 3 % 5 and count 1 + 3
    // % 3 = 1, but it has no size attribute.
    return VelkoraProduct("SKU-100003", "product-5003", 20.49, 25.49, "Brand 3", {"Garden", "Tools 3"},
                          std::map<std::string, std::string>{{"color", "green"}}, 1);
}

VelkoraConfigurations benchConfiguration() {
    return VelkoraConfigurations("1234", std::string("client-42"), std::nullopt, std::string("visitor-9"), false,
                                 std::map<std::string, std::string>{{"tier", "gold"}},
                                 std::vector<std::string>{"email"});
}

// MARK: CountingDelegate

void CountingDelegate::trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError> and_) {
    // Both callbacks ignore the response and only count the outcome.
    count(and_);
}

void CountingDelegate::getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>,
                                          std::optional<NSError> and_) {
    count(and_);
}

void CountingDelegate::count(const std::optional<NSError>& error) {
    {
        // The counters change under the mutex that waitFor's predicate also holds, so no wakeup is
        // lost between its check and its wait.
        std::lock_guard lock(mutex_);
        if (error) {
            // Only the first error's text is kept; later errors only raise the count.
            if (firstError_.empty()) firstError_ = error->localizedDescription();
            errors_.fetch_add(1);
        }
        results_.fetch_add(1);
    }
    // Notified after the lock is released, so woken waiters do not immediately block on it.
    changed_.notify_all();
}

std::string CountingDelegate::firstError() const {
    std::lock_guard lock(mutex_);
    return firstError_;
}

bool CountingDelegate::waitFor(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // With a predicate, wait_for returns the predicate's value, so reaching the count exactly at
    // the deadline still yields true.
    return changed_.wait_for(lock, timeout, [&] { return results_.load() >= count; });
}

// MARK: Clocks, /proc

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Taken by value so nth_element may reorder the copy; for an even size it picks the upper middle,
// so {1,2,3,4} gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

long statusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches "field:" only at the start of a line; "VmHWM:   1234 kB" yields 1234, because
        // strtol skips the spaces and stops at " kB".
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 to clear_refs is the kernel's way to reset VmHWM to the current resident size.
    clear << "5";
    clear.flush();
    // False when the file could not be opened or the write failed.
    return static_cast<bool>(clear);
}

std::vector<ThreadUsage> threadUsage() {
    std::vector<ThreadUsage> result;
    // stat reports times in clock ticks, and this converts them to seconds.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code error;
    // With the error_code form, an unreadable task directory leaves the loop empty instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator("/proc/self/task", error)) {
        ThreadUsage usage;
        try {
            // Entries whose name is not a number are skipped.
            usage.tid = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        // The thread name may itself contain ')' or spaces, so the last ')' marks its end.
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        usage.name = text.substr(open + 1, close - open - 1);
        // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        // Counting starts at 3 because "close + 2" skips ") " and lands on the state field; the
        // loop stops once field 15 is read.
        for (int index = 3; rest >> field; ++index) {
            if (index == 14) utime = std::stoull(field);
            if (index == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        usage.cpuSeconds = static_cast<double>(utime + stime) / ticks;
        usage.systemSeconds = static_cast<double>(stime) / ticks;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                // Voluntary and involuntary switches are added into one total.
                usage.contextSwitches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        result.push_back(std::move(usage));
    }
    return result;
}

ThreadUsage processUsage() {
    // tid and name stay at their defaults in the sum.
    ThreadUsage total;
    for (const auto& thread : threadUsage()) {
        total.cpuSeconds += thread.cpuSeconds;
        total.systemSeconds += thread.systemSeconds;
        total.contextSwitches += thread.contextSwitches;
    }
    return total;
}

// MARK: Reference encoding

namespace {

// Copies the tree node by node, giving each string a fresh allocation; numbers, booleans and null
// are copied as they are.
nlohmann::json rebuild(const nlohmann::json& from) {
    switch (from.type()) {
        case nlohmann::json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, value] : from.items()) out[key] = rebuild(value);
            return out;
        }
        case nlohmann::json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& value : from) out.push_back(rebuild(value));
            return out;
        }
        case nlohmann::json::value_t::string:
            return from.get_ref<const std::string&>();  // a new string, as from the record's field
        default: return from;
    }
}

}  // namespace

std::size_t encodeOnce(const std::vector<nlohmann::json>& trees) {
    std::size_t written = 0;
    // Compact dump lengths are summed; the sum is the only use of each result.
    for (const auto& tree : trees) written += rebuild(tree).dump().size();
    return written;
}

std::vector<nlohmann::json> parseBodies(const std::vector<Recorded>& requests) {
    std::vector<nlohmann::json> trees;
    for (const auto& request : requests) {
        // Requests with empty bodies are skipped; a body that is not JSON makes parse throw.
        if (!request.body.empty()) trees.push_back(nlohmann::json::parse(request.body));
    }
    return trees;
}

// MARK: RawClient

namespace {
// libcurl write callback: it appends to the std::string given as WRITEDATA and reports every byte
// consumed, because a smaller return would abort the transfer.
size_t collect(char* bytes, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(bytes, size * count);
    return size * count;
}
}  // namespace

RawClient::RawClient(std::string caFile) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    easy_ = easy;
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters in a multithreaded process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    // libcurl holds the address of reply_; the class is not copyable, so that address does not
    // change.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply_);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty Expect header stops curl from sending "Expect: 100-continue" on larger posts,
    // saving a round trip.
    headers = curl_slist_append(headers, "Expect:");
    headers_ = headers;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
}

RawClient::~RawClient() {
    curl_easy_cleanup(static_cast<CURL*>(easy_));
    curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

bool RawClient::post(const std::string& url, const std::string& body) {
    CURL* easy = static_cast<CURL*>(easy_);
    // The reply is collected per request but only the status is used.
    reply_.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // POSTFIELDS is used without copying the body, which is fine because curl_easy_perform
    // finishes before body goes out of scope; the size is set explicitly, so embedded NUL bytes
    // are sent too.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    if (curl_easy_perform(easy) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A transport failure or any status outside 200–299 returns false.
    return status >= 200 && status < 300;
}

// MARK: Output

void printRow(const std::string& figure, const std::string& measured, const std::string& reference,
              const std::string& value, const std::string& goal, const std::string& verdict) {
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), measured.c_str(), reference.c_str(), value.c_str(),
                goal.c_str(), verdict.c_str());
    // Flushed at once so the reader of a piped stdout sees each row as soon as it is printed.
    std::fflush(stdout);
}

std::string format(const char* pattern, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, pattern);
    // Output longer than 511 characters is cut off, since vsnprintf always leaves room for the
    // terminating NUL.
    std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
    va_end(arguments);
    return buffer;
}

// The info pipe runs from child to parent and the command pipe from parent to child; each side
// closes the ends it does not use.
bool ForkedServices::start(const std::function<void(int info, int commands)>& serve) {
    int infoPipe[2];
    int commandPipe[2];
    if (::pipe(infoPipe) != 0) return false;
    if (::pipe(commandPipe) != 0) {
        ::close(infoPipe[0]);
        ::close(infoPipe[1]);
        return false;
    }
    child_ = ::fork();
    if (child_ == 0) {
        ::close(infoPipe[0]);
        ::close(commandPipe[1]);
        serve(infoPipe[1], commandPipe[0]);
        // _Exit skips atexit handlers and static destructors, so the child never tears down state
        // copied from the parent.
        std::_Exit(0);
    }
    ::close(infoPipe[1]);
    ::close(commandPipe[0]);
    commands_ = commandPipe[1];
    // readAll blocks until the child closes its info end; after a failed fork, child_ is -1 and
    // info stays empty.
    const std::string info = child_ > 0 ? readAll(infoPipe[0]) : std::string();
    ::close(infoPipe[0]);
    const auto first = info.find('\n');
    if (child_ < 0 || first == std::string::npos) return false;
    const auto second = info.find('\n', first + 1);
    hostPort_ = "127.0.0.1:" + info.substr(0, first);
    caFile_ = info.substr(first + 1, second - first - 1);
    if (second != std::string::npos) extra_ = info.substr(second + 1, info.find('\n', second + 1) - second - 1);
    return true;
}

std::string readAll(int fd) {
    std::string text;
    char chunk[512];
    // Reads until read returns 0 at end of input, or -1 on an error.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

ForkedServices::~ForkedServices() {
    if (commands_ >= 0) ::close(commands_);  // the child stops serving
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
}

}  // namespace velkora::bench
