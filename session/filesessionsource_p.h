#ifndef QUV_FILESESSIONSOURCE_P_H
#define QUV_FILESESSIONSOURCE_P_H

#include "filesessionsource.h"
#include "sessionsource_p.h"

#include <QFile>

class FileSessionSourcePrivate : public SessionSourcePrivate
{
public:
    explicit FileSessionSourcePrivate(const QString &fileName = QString());
    ~FileSessionSourcePrivate() override;

    // Records a failed write as the last error, once: the first failure is the one that tells
    // why, what follows it only repeats it. Returns false, for the caller's result.
    bool writeFailed(const QString &deviceText);
    bool hasWriteFailed() const { return m_bWriteFailed; }

    std::unique_ptr<QFile> m_pDevice;
    bool m_bWriteFailed = false;
};

#endif
