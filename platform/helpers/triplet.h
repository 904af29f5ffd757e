#ifndef QUV_TRIPLET_H
#define QUV_TRIPLET_H

// Three values carried together, such as an HTTP message (header text, body, socket id) that
// crosses threads.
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

#endif
