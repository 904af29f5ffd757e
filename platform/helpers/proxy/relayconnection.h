#ifndef RELAYCONNECTION_H
#define RELAYCONNECTION_H

#include "socketstream.h"

#include <QByteArray>
#include <QObject>

// One relayed TCP connection on a non-blocking descriptor of its own (a SocketStream in its
// half-close mode), for relays that must see a peer's half-close: a peer that has sent all it
// will send and shut its sending side still reads the answer. A QTcpSocket takes the end of
// the peer's bytes for the end of the connection and closes both sides, so the answer would be
// lost. Reading is done by the owner (read until empty after readyRead) and can be paused,
// which leaves the bytes in the kernel; what is written waits here until the kernel takes it,
// and the owner bounds it.
class RelayConnection : public QObject
{
    Q_OBJECT
public:
    // How long a connection closing after its last bytes waits for a peer that takes none.
    static constexpr int CloseLinger = 30000;

    // Owns the descriptor from here on; not read before setReading(true).
    explicit RelayConnection(int descriptor, QObject *parent = nullptr);
    ~RelayConnection() override;

    bool isOpen() const { return m_stream.isOpen(); }
    // Whether readyRead is raised; off, the kernel holds what the peer sends and TCP holds the
    // peer back.
    void setReading(bool on) { m_stream.setReading(on); }
    // At most max bytes that the peer sent; empty when none are there now.
    QByteArray read(qint64 max);
    // The peer has shut its sending side (read found the end); it may still read.
    bool isReadClosed() const { return m_stream.isReadClosed(); }

    void write(const QByteArray &bytes) { m_stream.write(bytes.constData(), bytes.size()); }
    qint64 bytesToWrite() const { return m_stream.bytesToWrite(); }
    // Written bytes the kernel still holds for the peer (SocketStream::bytesInKernel).
    qint64 bytesInKernel() const { return m_stream.bytesInKernel(); }
    // Sends what waits, then ends the connection (disconnected follows).
    void closeWhenWritten();
    // Ends the connection now; what waits is dropped (disconnected follows).
    void abort() { m_stream.abort(); }
    // Ends the connection now with a reset, dropping what the kernel holds as well (disconnected
    // follows).
    void reset() { m_stream.reset(); }

signals:
    void readyRead();
    void bytesWritten();
    // The connection is gone: closed, or broken (reset, a failed send).
    void disconnected();

private:
    SocketStream m_stream;
};

#endif
