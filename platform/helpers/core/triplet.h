#ifndef QUV_TRIPLET_H
#define QUV_TRIPLET_H

#include <QDebug>
#include <QVariant>

// Three values carried together by value, such as an HTTP message (header text, body, socket id)
// that crosses threads, or a queued action with its parameter.
template <typename A, typename B, typename C>
struct Triplet
{
    Triplet() = default;
    Triplet(const A &a, const B &b, const C &c)
        : first(a), second(b), third(c)
    {
    }

    A first{};
    B second{};
    C third{};
};

inline QDebug operator<<(QDebug debug, const Triplet<int, QVariant, bool> &t)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "Triplet(" << t.first << ',' << t.second << ',' << (t.third ? "true" : "false") << ')';
    return debug;
}

#endif
