#ifndef QUV_QUVEXCEPTIONCODES_H
#define QUV_QUVEXCEPTIONCODES_H

#include <QtGlobal>

// The three numbers an exception of the system's libraries carries. Thrower and catcher agree on
// these values; the exception type itself stores them as plain 32-bit integers.

enum SeverityLevel : qint32 {
    SeverityUnknown = -1,
    SeverityInformation = 0,
    SeverityWarning = 1,
    SeverityError = 2,
    SeverityCritical = 3
};

enum QuvErrorCode : qint32 {
    QuvNoError = 0,
    QuvErrorGeneral = 1,
    QuvErrorFileOpen = 2,
    QuvErrorFileRead = 3,
    QuvErrorFileWrite = 4,
    QuvErrorFormat = 5,
    QuvErrorSignature = 6,
    QuvErrorCertificate = 7,
    QuvErrorDecrypt = 8,
    QuvErrorDatabase = 9,
    QuvErrorNotFound = 10
};

enum SrcPosition : qint32 {
    SrcUnknown = -1,
    SrcHelpers = 0,
    SrcCommon = 1,
    SrcCrypto = 2,
    SrcDatabase = 3,
    SrcFramework = 4,
    SrcScriptProject = 5,
    SrcScriptRuntime = 6
};

#endif
