#ifndef QUV_PROGRAM_H
#define QUV_PROGRAM_H

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QSharedDataPointer>
#include <QStringList>

// A program that an automation server starts with itself: its path and argument vector.
class Program
{
public:
    class ProgramData;

    Program();
    Program(const QString &path, const QStringList &parameters);
    // Reads a "program" element; the last "path" wins and texts are trimmed.
    explicit Program(const QDomElement &element);
    Program(const Program &other);
    Program &operator=(const Program &other);
    ~Program();

    QString path() const;
    QStringList parameters() const;

    void serialize(QDomDocument &doc, QDomElement &parent) const;

private:
    QSharedDataPointer<ProgramData> d;
};

QDebug operator<<(QDebug debug, const Program &program);

#endif
