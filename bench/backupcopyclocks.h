#ifndef BENCH_BACKUPCOPYCLOCKS_H
#define BENCH_BACKUPCOPYCLOCKS_H

// The CPU time a side of the copy spends, by thread name of this program (the main thread, the
// further connections' threads and their row makers, the target's writer) and by database of
// the benchmark cluster's backends, for telling where the copy's time goes and which end waits
// for which. Sampled from /proc every 20 ms while the side runs (the scheduler's own
// nanoseconds, /proc/.../schedstat); a thread or backend that ends between two samples loses at
// most its last 20 ms, so the program's threads end only with the copy.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

class CpuClocks
{
public:
    // Only the backends of this postmaster are counted: other clusters may run on the machine.
    static void setPostmaster(qint64 pid) { postmaster() = pid; }

    // The parent's pid from /proc/PID/stat (the field after the state, past the name's parenthesis).
    static qint64 parentOf(const QString &pid)
    {
        const QByteArray stat = readAll(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
        const int close = stat.lastIndexOf(')');
        return close < 0 ? -1 : stat.mid(close + 2).split(' ').value(1).toLongLong();
    }

    void start()
    {
        m_first.clear();
        m_last.clear();
        sample(true);
        m_stop = false;
        m_sampler = std::thread([this] {
            pthread_setname_np(pthread_self(), "bench-clocks");
            while (!m_stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                sample(false);
            }
        });
    }

    // Seconds of CPU per group since start().
    std::map<std::string, double> stop()
    {
        m_stop = true;
        m_sampler.join();
        sample(false);
        std::map<std::string, double> groups;
        for (const auto &entry : m_last) {
            const auto first = m_first.find(entry.first);
            const qint64 base = first == m_first.end() ? 0 : first->second.ns;
            groups[entry.second.group] += (entry.second.ns - base) / 1e9;
        }
        return groups;
    }

    static void print(const char *label, const std::map<std::string, double> &groups)
    {
        std::printf("  cpu of %s:", label);
        double own = 0;
        for (const auto &g : groups) {
            if (g.first.compare(0, 7, "server ") != 0)
                own += g.second;
        }
        std::printf(" this program %.2f s (", own);
        const char *sep = "";
        for (const auto &g : groups) {
            if (g.first.compare(0, 7, "server ") != 0 && g.second >= 0.005) {
                std::printf("%s%s %.2f", sep, g.first.c_str(), g.second);
                sep = ", ";
            }
        }
        std::printf(")");
        for (const auto &g : groups) {
            if (g.first.compare(0, 7, "server ") == 0 && g.second >= 0.005)
                std::printf("; %s %.2f s", g.first.c_str(), g.second);
        }
        std::printf("\n");
        std::fflush(stdout);
    }

private:
    struct Clock
    {
        std::string group;
        qint64 ns = 0;
    };

    static qint64 &postmaster()
    {
        static qint64 pid = 0;
        return pid;
    }

    static QByteArray readAll(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    void note(bool first, const std::string &key, const std::string &group, const QString &schedstat)
    {
        bool ok = false;
        const qint64 ns = readAll(schedstat).split(' ').value(0).toLongLong(&ok);
        if (!ok)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (first)
            m_first[key] = Clock{group, ns};
        m_last[key] = Clock{group, ns};
    }

    void sample(bool first)
    {
        const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        const QByteArray self = QByteArray::number(qint64(::getpid()));
        for (const QString &tid : tasks) {
            const QString dir = QStringLiteral("/proc/self/task/") + tid;
            QByteArray name = readAll(dir + QStringLiteral("/comm")).trimmed();
            if (tid.toUtf8() == self)
                name = "main";
            if (name == "bench-clocks")
                continue;
            note(first, "t" + tid.toStdString(), name.toStdString(), dir + QStringLiteral("/schedstat"));
        }
        // The backends: "postgres: USER DATABASE HOST(PORT) STATE".
        const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &pid : processes) {
            if (!pid.at(0).isDigit() || (postmaster() > 0 && parentOf(pid) != postmaster()))
                continue;
            QByteArray cmdline = readAll(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
            cmdline.replace('\0', ' ');
            if (!cmdline.startsWith("postgres: "))
                continue;
            const QList<QByteArray> words = cmdline.simplified().split(' ');
            if (words.size() < 4 || !words.at(3).contains('('))
                continue;
            note(first, "p" + pid.toStdString(), "server " + words.at(2).toStdString(),
                 QStringLiteral("/proc/") + pid + QStringLiteral("/schedstat"));
        }
    }

    std::mutex m_mutex;
    std::map<std::string, Clock> m_first;
    std::map<std::string, Clock> m_last;
    std::atomic<bool> m_stop{false};
    std::thread m_sampler;
};

// A round of a side with the CPU its threads and the cluster's backends spent in it.
inline double withClocks(const char *label, const std::function<double()> &round)
{
    CpuClocks clocks;
    clocks.start();
    const double s = round();
    CpuClocks::print(label, clocks.stop());
    return s;
}

#endif
