#ifndef QUV_FILESIZELIMIT_H
#define QUV_FILESIZELIMIT_H

#include <sys/resource.h>

namespace QuvTest {

// Makes every write of this process beyond `bytes` into one file fail (EFBIG), as on a full
// disk, until the object goes: the way to show that a writer notices a short write. Works for
// root as well, unlike a read-only folder.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit m_saved;
    void (*m_savedHandler)(int);
};

} // namespace QuvTest

#endif
