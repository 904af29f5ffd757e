// Stand-in for the dump helper quvdbpump (built under that name), for the ways a helper can let
// the engine down. It inserts nothing; it answers the engine's requests and writes down what it
// was asked. Told what to do through the folder named by QUV_FAKE_DBPUMP_DIR (missing files mean
// "behave"):
//   log        written by the fake, one line per event, each headed by the number n of the start
//              (from 1): "<n> start", "<n> arg <a>" per argument, "<n> stdin <URL>" and
//              "<n> stdin a token" (or "no token"), then per request "<n> Database
//              <AllowedTables>", "<n> Columns <TableName> <Columns>", "<n> Entries <Rows>" (with
//              " flush" when the request asks for every held row to be stored first),
//              "<n> Stop" ("<n> <Action> badtoken" when the request's token is not the one given
//              on standard input, answered with 401)
//   firstline  printed instead of the listening line, after which the fake ends
//   silent     print nothing at all and end
//   fail       lines "<Action> <k>": the k-th request of that action (counted over all starts)
//              is answered with 500 and the body "fake refusal of <Action> <k>"
//   crash      lines "<Action> <k>": the k-th request of that action ends the fake with SIGSEGV,
//              unanswered
//   afterstop  the first start, once it has answered "Stop": "crash" ends it with SIGSEGV, any
//              other text is written on standard output and it exits with 1 (a helper that could
//              not store the rows it held)
//   part       for -backup_part: line k is what the k-th run prints on standard output, or
//              "crash" (SIGSEGV) or "exit <code>"; runs past the last line print 0
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string base;
int start = 0;

std::string readFile(const std::string &name)
{
    std::ifstream in(base + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &name)
{
    return std::ifstream(base + name).good();
}

void logLine(const std::string &line)
{
    std::ofstream(base + "log", std::ios::app) << start << " " << line << "\n";
}

bool writeAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// How many times this has been counted before, over all starts of the fake. Helpers started
// back to back count at once: the file is read and written under a lock.
int bump(const std::string &what)
{
    const int fd = ::open((base + "count." + what).c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::cerr << "fake dbpump: cannot count " << what << "\n";
        std::exit(2);
    }
    char text[32] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    const int n = (got > 0 ? std::atoi(text) : 0) + 1;
    const std::string out = std::to_string(n);
    const bool written = ::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0 && writeAll(fd, out);
    ::close(fd);  // also unlocks
    if (!written) {
        std::cerr << "fake dbpump: cannot count " << what << "\n";
        std::exit(2);
    }
    return n;
}

bool listed(const std::string &file, const std::string &action, int k)
{
    std::istringstream lines(readFile(file));
    std::string name;
    int at = 0;
    while (lines >> name >> at) {
        if (name == action && at == k)
            return true;
    }
    return false;
}

void crash()
{
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    const size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

struct Connection
{
    int fd;
    std::string buffer;
};

// Answers the complete requests in the connection's buffer; false when the fake is to end.
bool serve(Connection &c, const std::string &token, bool *stop)
{
    for (;;) {
        const size_t end = c.buffer.find("\r\n\r\n");
        if (end == std::string::npos)
            return true;
        std::map<std::string, std::string> headers;
        std::istringstream head(c.buffer.substr(0, end));
        std::string line;
        std::getline(head, line);
        while (std::getline(head, line)) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos)
                headers[lower(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
        }
        const size_t length = size_t(std::atol(headers["content-length"].c_str()));
        if (c.buffer.size() < end + 4 + length)
            return true;
        c.buffer.erase(0, end + 4 + length);

        const std::string action = headers["action"];
        const std::string &prefix = action;
        int status = 200;
        std::string body;
        if (headers["token"] != token) {
            logLine(prefix + " badtoken");
            status = 401;
            body = "missing or wrong token";
        } else {
            if (action == "Database")
                logLine(prefix + " " + headers["allowedtables"]);
            else if (action == "Columns")
                logLine(prefix + " " + headers["tablename"] + " " + headers["columns"]);
            else if (action == "Entries")
                logLine(prefix + " " + headers["rows"] + (headers["flush"] == "true" ? " flush" : ""));
            else
                logLine(prefix);
            const int k = bump(action);
            if (listed("crash", action, k))
                crash();
            if (listed("fail", action, k)) {
                status = 500;
                body = "fake refusal of " + action + " " + std::to_string(k);
            }
        }
        const std::string response = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Failed")
            + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
            + "\r\n\r\n" + body;
        if (!writeAll(c.fd, response))
            return true;
        if (status == 200 && action == "Stop") {
            *stop = true;
            return false;
        }
    }
}

int backupPart()
{
    std::string url;
    std::getline(std::cin, url);
    logLine("stdin " + url);
    const int k = bump("backup_part");
    std::istringstream lines(readFile("part"));
    std::string line;
    for (int i = 0; i < k; ++i) {
        if (!std::getline(lines, line)) {
            line = "0";
            break;
        }
    }
    line = trimmed(line);
    if (line == "crash")
        crash();
    if (line.rfind("exit ", 0) == 0)
        return std::atoi(line.c_str() + 5);
    std::cout << line << std::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = std::getenv("QUV_FAKE_DBPUMP_DIR");
    if (!dir || !*dir) {
        std::cerr << "fake dbpump: QUV_FAKE_DBPUMP_DIR is not set\n";
        return 2;
    }
    base = std::string(dir) + "/";
    start = bump("start");
    logLine("start");
    bool part = false;
    for (int i = 1; i < argc; ++i) {
        logLine(std::string("arg ") + argv[i]);
        part = part || std::string(argv[i]) == "-backup_part";
    }
    if (part)
        return backupPart();

    std::string url;
    std::string token;
    std::getline(std::cin, url);
    std::getline(std::cin, token);
    logLine("stdin " + url);
    logLine(std::string("stdin ") + (token.empty() ? "no token" : "a token"));
    if (exists("silent"))
        return 0;
    if (exists("firstline")) {
        std::cout << readFile("firstline") << std::flush;
        return 0;
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
        std::cerr << "fake dbpump: cannot listen\n";
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << "listening|" << ntohs(addr.sin_port) << std::endl;

    std::vector<Connection> connections;
    bool stop = false;
    while (!stop) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Connection &c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            return 1;
        for (size_t i = 1; i < fds.size() && !stop; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Connection &c = connections[i - 1];
            char chunk[65536];
            const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            c.buffer.append(chunk, size_t(n));
            serve(c, token, &stop);
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(), [](const Connection &c) { return c.fd < 0; }),
                          connections.end());
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0)
                connections.push_back({fd, std::string()});
        }
    }
    if (start == 1 && exists("afterstop")) {
        const std::string said = trimmed(readFile("afterstop"));
        if (said == "crash")
            crash();
        std::cout << said << std::endl;
        return 1;
    }
    return 0;
}
