#include "qrcode.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace {

struct QrFree
{
    void operator()(QRcode *code) const { QRcode_free(code); }
};

QRecLevel qrLevel(QrCode::ErrorCorrectionLevel level)
{
    switch (level) {
    case QrCode::Low:
        return QR_ECLEVEL_L;
    case QrCode::Medium:
        return QR_ECLEVEL_M;
    case QrCode::Quartile:
        return QR_ECLEVEL_Q;
    case QrCode::High:
        break;
    }
    return QR_ECLEVEL_H;
}

// Readers want light space around the code; two modules is what a small picture can spare.
constexpr int QuietModules = 2;

} // namespace

bool QrCode::print(QPainter *painter, const QRectF &rect, const QString &text, ErrorCorrectionLevel level)
{
    if (!painter || !painter->isActive() || rect.isEmpty())
        return false;
    const QByteArray data = text.toUtf8();
    // Eight-bit mode keeps the text as it is; the other modes would upper-case or refuse it.
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(data.size(), reinterpret_cast<const unsigned char *>(data.constData()),
                                                          0, qrLevel(level)));
    if (!code)
        return false;
    const int modules = code->width;
    const qreal side = qMin(rect.width(), rect.height());
    const qreal unit = side / (modules + 2 * QuietModules);
    const QRectF square(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->fillRect(square, Qt::white);
    // Module edges are rounded to whole pixels from their own positions, so neighbours meet
    // without gaps or overlaps however the size divides.
    const qreal left = square.left() + QuietModules * unit;
    const qreal top = square.top() + QuietModules * unit;
    for (int y = 0; y < modules; ++y) {
        const int y0 = qRound(top + y * unit);
        const int y1 = qRound(top + (y + 1) * unit);
        for (int x = 0; x < modules; ++x) {
            if (!(code->data[y * modules + x] & 1))
                continue;
            const int x0 = qRound(left + x * unit);
            const int x1 = qRound(left + (x + 1) * unit);
            painter->fillRect(QRect(x0, y0, x1 - x0, y1 - y0), Qt::black);
        }
    }
    painter->restore();
    return true;
}
