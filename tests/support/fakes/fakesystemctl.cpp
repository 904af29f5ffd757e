// Stand-in for systemctl. Told what to do through the folder named by QUV_FAKE_SYSTEMCTL_DIR:
//   calls            each run appends one line: its arguments separated by blanks
//   <command>.out    written to standard output when the first argument is <command>
//   <command>.exit   exit code for <command> (decimal; 0 when the file is missing)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char **argv)
{
    const char *dir = std::getenv("QUV_FAKE_SYSTEMCTL_DIR");
    if (!dir || !*dir) {
        std::cerr << "fake systemctl: QUV_FAKE_SYSTEMCTL_DIR is not set\n";
        return 1;
    }
    const std::string base = std::string(dir) + "/";

    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    std::ofstream(base + "calls", std::ios::app) << line << '\n';

    const std::string command = argc > 1 ? argv[1] : "";
    std::ifstream out(base + command + ".out", std::ios::binary);
    if (out)
        std::cout << std::string(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
    std::cout.flush();

    int code = 0;
    std::ifstream exitFile(base + command + ".exit");
    if (exitFile)
        exitFile >> code;
    return code;
}
