// Stand-in for the ACME client (built as acme-client), for the service's side of a renewal.
// Told what to do through the folder named by QUV_FAKE_ACME_DIR:
//   argv       written by the fake: one line per start, its arguments joined by "\n" escapes
//              ("\\n" between arguments), so that a test reads the exact command line
//   env        written by the fake: the values of QUV_ACME_DIRECTORY_URL, QUV_ACME_EMAIL and
//              QUV_ACME_CA_BUNDLE, one "NAME=value" line each, of the last start
//   mode       "exit1": print a reason on standard error and exit 1; "crash": SIGSEGV;
//              anything else, or missing: succeed
//   key.pem    on success copied into the -k file (mode 0600)
//   chain.pem  on success copied into the -o file
//   port       when present: before its outcome the fake writes the token "faketoken" below
//              -P, asks the gateway on 127.0.0.1:<port> for it and writes the status line and
//              the body it got into "challenge"
// With -u it writes a new account key into the account key file (0600); with -U the file must
// be there already, else it exits 3.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string base;

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool exists(const std::string &path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void writeFile(const std::string &path, const std::string &text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return;
    ::fchmod(fd, mode);
    ssize_t at = 0;
    while (at < ssize_t(text.size())) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - size_t(at));
        if (n <= 0)
            break;
        at += n;
    }
    ::close(fd);
}

void appendFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// One GET on a connection of its own; the whole answer as received.
std::string get(int port, const std::string &target)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return "no connection";
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: acme.test\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) {
        ::close(fd);
        return "not sent";
    }
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, size_t(n));
    ::close(fd);
    return answer;
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = std::getenv("QUV_FAKE_ACME_DIR");
    if (!dir) {
        std::fprintf(stderr, "acme-client: QUV_FAKE_ACME_DIR is not set\n");
        return 2;
    }
    base = dir;
    std::string line;
    std::string challengeDir, keyFile, certificateFile, accountFile;
    bool newAccount = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        line += (i > 1 ? "\\n" : "") + a;
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "-P")
            challengeDir = next;
        else if (a == "-k")
            keyFile = next;
        else if (a == "-o")
            certificateFile = next;
        else if (a == "-u" || a == "-U") {
            accountFile = next;
            newAccount = a == "-u";
        }
    }
    appendFile(base + "/argv", line + "\n");
    std::string env;
    for (const char *name : {"QUV_ACME_DIRECTORY_URL", "QUV_ACME_EMAIL", "QUV_ACME_CA_BUNDLE"}) {
        const char *value = std::getenv(name);
        env += std::string(name) + "=" + (value ? value : "") + "\n";
    }
    writeFile(base + "/env", env, 0644);

    if (exists(base + "/port")) {
        const std::string tokens = challengeDir + "/.well-known/acme-challenge";
        ::mkdir((challengeDir + "/.well-known").c_str(), 0755);
        ::mkdir(tokens.c_str(), 0755);
        writeFile(tokens + "/faketoken", "faketoken.thumbprint", 0644);
        const std::string answer = get(std::atoi(readFile(base + "/port").c_str()), "/.well-known/acme-challenge/faketoken");
        const size_t end = answer.find("\r\n");
        const size_t bodyAt = answer.find("\r\n\r\n");
        writeFile(base + "/challenge",
                  answer.substr(0, end) + "\n" + (bodyAt == std::string::npos ? "" : answer.substr(bodyAt + 4)), 0644);
        ::unlink((tokens + "/faketoken").c_str());
    }

    const std::string mode = trimmed(readFile(base + "/mode"));
    if (mode == "exit1") {
        std::fprintf(stderr, "acme-client: the order was refused\n");
        return 1;
    }
    if (mode == "crash") {
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    if (newAccount) {
        writeFile(accountFile, "fake account key\n", 0600);
    } else if (!exists(accountFile)) {
        std::fprintf(stderr, "acme-client: no account key in %s\n", accountFile.c_str());
        return 3;
    }
    writeFile(keyFile, readFile(base + "/key.pem"), 0600);
    writeFile(certificateFile, readFile(base + "/chain.pem"), 0644);
    return 0;
}
