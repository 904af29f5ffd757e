#ifndef QUV_QRCODE_H
#define QUV_QRCODE_H

#include <QRectF>
#include <QString>

class QPainter;

// QR codes drawn with a painter, for pictures a phone camera reads off the screen.
class QrCode
{
public:
    // How much of a damaged or badly lit code can be restored: about 7, 15, 25 and 30 per cent.
    // Medium (2) is what a 100-pixel picture of an enrolment link can afford: its modules stay
    // about two pixels wide, where Quartile would make them too fine for a reader.
    enum ErrorCorrectionLevel { Low = 1, Medium = 2, Quartile = 3, High = 4 };

    // Draws text (UTF-8) as the smallest code that holds it, black modules on a white square
    // centred in rect, with a quiet zone of two modules. False when the text does not fit in a
    // code or the painter is not active; nothing is drawn then.
    static bool print(QPainter *painter, const QRectF &rect, const QString &text, ErrorCorrectionLevel level);
};

#endif
