// Stand-in for systemctl. Told what to do through the folder named by QUV_FAKE_SYSTEMCTL_DIR:
//   calls            each run appends one line: its arguments separated by blanks
//   <command>.out    written to standard output when the first argument is <command>
//   <command>.exit   exit code for <command> (decimal; 0 when the file is missing)
//   <command>.<n>.out, <command>.<n>.exit   the same for the n-th call of <command> only (from 1),
//                    where a caller asks twice and the state changes in between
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
    const std::string command = argc > 1 ? argv[1] : "";
    int nth = 1;
    {
        std::ifstream calls(base + "calls");
        std::string earlier;
        while (std::getline(calls, earlier))
            if (earlier.substr(0, earlier.find(' ')) == command)
                ++nth;
    }
    std::ofstream(base + "calls", std::ios::app) << line << '\n';

    const std::string numbered = base + command + "." + std::to_string(nth);
    const bool ownAnswer = std::ifstream(numbered + ".out").good();
    const std::string stem = ownAnswer ? numbered : base + command;
    std::ifstream out(stem + ".out", std::ios::binary);
    if (out)
        std::cout << std::string(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
    std::cout.flush();

    int code = 0;
    std::ifstream exitFile(stem + ".exit");
    if (exitFile)
        exitFile >> code;
    return code;
}
