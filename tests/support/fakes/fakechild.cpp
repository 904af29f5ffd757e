// Stand-in for the children the scheduler starts (built as quvautomation4 and quvjobhost). Told
// what to do through the folder named by QUV_FAKE_CHILD_DIR (missing files mean "do nothing"):
//   start.<n>     written by the n-th start (from 1): "pid <pid>", "ns <real-time clock ns>",
//                 "login <QUV_LOGIN or ->", "token <QUV_TASKSTATUS_TOKEN or ->", "cwd <folder>",
//                 "sigpipe <default or ignored>", then "arg <a>" per argument
//   reports       one report a line, "<Action> <body>" (body may be empty); posted in order on
//                 the -taskstatusport connection with the token of the environment
//   connections   2: the reports go out on a first connection, then again on a second one
//   connectwhen   open the connection only once a file "connectnow" is in the folder
//   stopwait      wait for a response "Action: Stop" and end at once with the exit code
//   runms         stay this many milliseconds (after the reports, unless stopped); an argument
//                 pair "-fakerunms N" overrides it for one start, a file runms.<n> for the n-th
//   stdout, stderr  write this many bytes to standard output / standard error
//   exits         exit codes of successive starts ("50 50 50 0"); the last one repeats
//   stdoutrepeat  while staying, write this many bytes to standard output every 20 ms
//   crash         end with SIGSEGV
//   norecord      write no start.<n> (benchmarks start thousands)
// On "Stop" the fake writes stopped.<n> holding the number of the connection it came on.
// Started with "-exchangeserver" (a worker of the exchange service's pools) it becomes the
// exchange worker stand-in instead: the program QUV_FAKE_EXCHANGE_WORKER names, else
// fakeexchangeworker beside this program, runs in this process with the same arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string base;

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

long number(const std::string &name)
{
    std::string text = readFile(name);
    return text.empty() ? 0 : std::atol(text.c_str());
}

int claimStartNumber()
{
    for (int n = 1;; ++n) {
        int fd = ::open((base + "start." + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::close(fd);
            return n;
        }
    }
}

int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void post(int fd, int port, const std::string &token, const std::string &action, const std::string &body)
{
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAction: " + action
        + "\r\nTask-Token: " + token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const char *p = request.data();
    size_t left = request.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

// Only the pool workers need the channel's Qt code; the scheduler's many short starts stay light.
void becomeExchangeWorker(char **argv)
{
    std::string worker;
    if (const char *named = std::getenv("QUV_FAKE_EXCHANGE_WORKER"))
        worker = named;
    if (worker.empty()) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            worker.assign(self, size_t(n));
            worker = worker.substr(0, worker.rfind('/') + 1) + "fakeexchangeworker";
        }
    }
    ::execv(worker.c_str(), argv);
    std::cerr << "fake child: cannot run the exchange worker " << worker << "\n";
    std::exit(100);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "-exchangeserver")
            becomeExchangeWorker(argv);
    const char *dir = std::getenv("QUV_FAKE_CHILD_DIR");
    if (!dir || !*dir) {
        std::cerr << "fake child: QUV_FAKE_CHILD_DIR is not set\n";
        return 1;
    }
    base = std::string(dir) + "/";
    const bool record = !exists("norecord");
    const int nth = record ? claimStartNumber() : 1;
    if (record) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        const char *login = std::getenv("QUV_LOGIN");
        const char *token = std::getenv("QUV_TASKSTATUS_TOKEN");
        std::ofstream out(base + "start." + std::to_string(nth) + ".tmp");
        out << "pid " << ::getpid() << "\nns " << (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec << "\nlogin "
            << (login ? login : "-") << "\ntoken " << (token ? token : "-") << "\n";
        char cwd[4096];
        out << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "-") << "\n";
        struct sigaction pipeAction {};
        ::sigaction(SIGPIPE, nullptr, &pipeAction);
        out << "sigpipe " << (pipeAction.sa_handler == SIG_IGN ? "ignored" : "default") << "\n";
        for (int i = 1; i < argc; ++i)
            out << "arg " << argv[i] << "\n";
        out.close();
        std::rename((base + "start." + std::to_string(nth) + ".tmp").c_str(),
                    (base + "start." + std::to_string(nth)).c_str());
    }

    int exitCode = 0;
    {
        std::istringstream codes(readFile("exits"));
        int code = 0;
        for (int i = 0; i < nth && codes >> code; ++i)
            exitCode = code;
    }

    if (long n = number("stdout"))
        std::cout << std::string(size_t(n), 'o') << std::flush;
    if (long n = number("stderr"))
        std::cerr << std::string(size_t(n), 'e') << std::flush;

    int port = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-taskstatusport")
            port = std::atoi(argv[i + 1]);
    const char *tokenEnv = std::getenv("QUV_TASKSTATUS_TOKEN");
    const std::string token = tokenEnv ? tokenEnv : "";

    std::vector<int> sockets;
    if (port > 0 && exists("connectwhen")) {
        while (!exists("connectnow"))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port > 0) {
        const long connections = std::max(1L, number("connections"));
        std::string reports = readFile("reports");
        for (long c = 0; c < connections; ++c) {
            int fd = connectTo(port);
            if (fd < 0)
                break;
            sockets.push_back(fd);
            std::istringstream lines(reports);
            std::string line;
            while (std::getline(lines, line)) {
                if (line.empty())
                    continue;
                const size_t blank = line.find(' ');
                post(fd, port, token, line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
            }
        }
    }

    long runMsecs = exists("runms." + std::to_string(nth)) ? number("runms." + std::to_string(nth)) : number("runms");
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-fakerunms")
            runMsecs = std::atol(argv[i + 1]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(runMsecs);
    const bool stopWait = exists("stopwait");
    const long outputEvery = number("stdoutrepeat");
    bool stopped = false;
    while (!stopped && (stopWait || std::chrono::steady_clock::now() < until)) {
        std::vector<pollfd> fds;
        for (int fd : sockets)
            fds.push_back(pollfd{fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                sockets.erase(sockets.begin() + long(i));
                break;
            }
            if (std::string(buffer, size_t(n)).find("\r\nAction: Stop\r\n") != std::string::npos) {
                std::ofstream(base + "stopped." + std::to_string(nth)) << (i + 1) << "\n";
                stopped = true;
            }
        }
        if (outputEvery > 0)
            std::cout << std::string(size_t(outputEvery), 'o') << std::flush;
    }

    if (exists("crash"))
        std::raise(SIGSEGV);
    return exitCode;
}
