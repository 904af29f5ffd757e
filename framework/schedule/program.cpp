/*
 * Holds a program path with its arguments in an implicitly shared block and maps them to a
 * "program" element. That element has one "path" child and one "parameter" child for each
 * argument, and document order is argument order in both directions.
 */
#include "program.h"

#include "addchild.h"

class Program::ProgramData : public QSharedData
{
public:
    QString path;
    QStringList parameters;
};

Program::Program()
    : d(new ProgramData)
{
}

Program::Program(const QString &path, const QStringList &parameters)
    : d(new ProgramData)
{
    d->path = path;
    d->parameters = parameters;
}

Program::Program(const QDomElement &element)
    : d(new ProgramData)
{
    // Elements with other names are skipped. An empty "parameter" still appends an empty argument,
    // so the ones after it keep their positions.
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (child.tagName() == QLatin1String("path"))
            d->path = child.text().trimmed();
        else if (child.tagName() == QLatin1String("parameter"))
            d->parameters.append(child.text().trimmed());
    }
}

Program::Program(const Program &other) = default;
Program &Program::operator=(const Program &other) = default;
Program::~Program() = default;

QString Program::path() const
{
    return d->path;
}

QStringList Program::parameters() const
{
    return d->parameters;
}

void Program::serialize(QDomDocument &doc, QDomElement &parent) const
{
    QDomElement program = addChild(doc, parent, QStringLiteral("program"), QString());
    addChild(doc, program, QStringLiteral("path"), d->path);
    // One child per argument keeps an argument with blanks whole without quoting.
    for (const QString &parameter : d->parameters)
        addChild(doc, program, QStringLiteral("parameter"), parameter);
}

QDebug operator<<(QDebug debug, const Program &program)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "Program(" << program.path() << "," << program.parameters() << ")";
    return debug;
}
