/*
 * Holds three values as copies and prints the int, QVariant, bool combination for debugging.
 */
#ifndef QUV_TRIPLET_H
#define QUV_TRIPLET_H

#include <QDebug>
#include <QVariant>

// Three values of given types kept together by value.
template <typename T1, typename T2, typename T3>
struct Triplet
{
    Triplet() = default;
    Triplet(const T1 &a, const T2 &b, const T3 &c) : first(a), second(b), third(c) {}

    T1 first{};
    T2 second{};
    T3 third{};
};

inline QDebug operator<<(QDebug debug, const Triplet<int, QVariant, bool> &t)
{
    // Restores the caller's stream formatting on return, so nospace() ends with this function.
    QDebugStateSaver saver(debug);
    debug.nospace() << "Triplet(" << t.first << ',' << t.second << ',' << (t.third ? "true" : "false") << ')';
    return debug;
}

#endif
