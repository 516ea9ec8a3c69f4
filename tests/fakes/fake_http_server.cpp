/*
 * Reads HTTP/1.1 requests from plain Qt sockets, picks a scripted or routed reply for each and
 * writes it back, with a delay or a fault when the reply asks for one. Bytes go from _accept
 * through _readFrom into a buffer per connection; _process cuts whole requests out of it, _answer
 * logs them and chooses the reply, and _deliver sends it and goes back to _process for the next
 * buffered request. The busy flag of a connection keeps its replies in request order. Delayed
 * replies share counted state with the server, so they may fire after it is destroyed. The sockets
 * need a running event loop.
 */
#include "fakes/fake_http_server.h"

#include "core/json/json_text.h"
#include "support/pending_task.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace varnelo::testing {
namespace {

// Turns "+" into a space before percent-decoding, so that an encoded plus survives: "a+b%2Bc"
// gives "a b+c". The other order would lose it.
QString _decode(QByteArray text) {
    text.replace('+', ' ');
    return QUrl::fromPercentEncoding(text);
}

QByteArray _reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    // Other codes still get a phrase, so a scripted 418 reads "418 Status".
    default:
        return "Status";
    }
}

// "{name}" becomes a named group for one path segment (or the start of one); the rest is literal.
QRegularExpression _compilePattern(const QString& pattern) {
    // The text in braces becomes a regex group name, so it may not start with a digit; braces
    // around anything else stay literal.
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
    QString regex = QStringLiteral("^");
    qsizetype position = 0;
    auto it = placeholder.globalMatch(pattern);
    while (it.hasNext()) {
        const auto match = it.next();
        // "/{code}.js" compiles to the equivalent of "^/(?<code>[^/]+?)\.js$": without the
        // escaping, the dot would match any character.
        regex += QRegularExpression::escape(pattern.mid(position, match.capturedStart() - position));
        // At least one character and no slash, so a placeholder cannot be empty or span two
        // segments.
        regex += QStringLiteral("(?<%1>[^/]+?)").arg(match.captured(1));
        position = match.capturedEnd();
    }
    // The anchors at both ends make a pattern cover the whole path; one without placeholders
    // matches only that exact path.
    regex += QRegularExpression::escape(pattern.mid(position)) + QStringLiteral("$");
    return QRegularExpression(regex);
}

// Closes with a TCP reset instead of an orderly close.
void _reset(QTcpSocket* socket) {
    // The descriptor is -1 when the socket has no open handle; then there is no option to set and
    // only the abort remains.
    const auto descriptor = socket->socketDescriptor();
    if (descriptor != -1) {
        linger option{};
        // Lingering switched on with a time of zero makes the close discard unsent data and send a
        // reset. It has to be set before abort() closes the descriptor.
        option.l_onoff = 1;
        option.l_linger = 0;
        ::setsockopt(static_cast<decltype(socket->socketDescriptor())>(descriptor), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char*>(&option), sizeof option);
    }
    socket->abort();
}

// Reads the request line and headers into `request`; gives the announced body length.
qsizetype _parseHead(const QByteArray& head, FakeHttpRequest& request) {
    // Split at "\n"; the trimming of each line removes the "\r" left at its end.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Skips lines without a colon and lines whose name would be empty.
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.emplace_back(name, value);
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // Text that is not a number converts to 0, which means no body. If the header is
            // repeated, the last one counts.
            contentLength = value.toLongLong();
        }
    }
    const QByteArray target = requestLine.value(1);
    request.target = target;
    const qsizetype question = target.indexOf('?');
    // The query is cut off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?x=1" gives path "/a?b" and raw query "x=1".
    request.path = QUrl::fromPercentEncoding(question < 0 ? target : target.left(question));
    if (question >= 0) {
        request.rawQuery = target.mid(question + 1);
        for (const QByteArray& item : request.rawQuery.split('&')) {
            if (item.isEmpty()) {
                continue;
            }
            const qsizetype equals = item.indexOf('=');
            // Splits at the first "=" and decodes each side afterwards, so "k=a%26b" gives "a&b"
            // for "k". An item without "=" is kept as a key with an empty value.
            request.query.emplace_back(_decode(equals < 0 ? item : item.left(equals)),
                                       equals < 0 ? QString() : _decode(item.mid(equals + 1)));
        }
    }
    return contentLength;
}

} // namespace

// Tells a key sent without a value from a key not sent at all; queryValue gives an empty string
// for both.
bool FakeHttpRequest::hasQuery(const QString& key) const {
    return std::any_of(query.begin(), query.end(), [&](const auto& item) { return item.first == key; });
}

QString FakeHttpRequest::queryValue(const QString& key) const {
    for (const auto& [name, value] : query) {
        if (name == key) {
            return value;
        }
    }
    return {};
}

QByteArray FakeHttpRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

// Empty for a name the matched pattern does not have. The map is filled by _answer, before a
// route's handler runs.
QString FakeHttpRequest::param(const QString& name) const {
    const auto found = params.find(name);
    return found == params.end() ? QString() : found->second;
}

FakeReply FakeReply::json(const Json& value, int status) {
    FakeReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(dumpJson(value));
    return reply;
}

FakeReply FakeReply::text(QByteArray body, QByteArray contentType) {
    FakeReply reply;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

// Starts from a complete success reply, so the status line and the announced length describe a
// real body that the fault then withholds or cuts short.
FakeReply FakeReply::failure(FakeFault fault, qsizetype partialBytes) {
    FakeReply reply = json(Json{{"success", true}, {"data", Json::object()}});
    reply.fault = fault;
    reply.partialBytes = partialBytes;
    return reply;
}

// Routes are tried in the order added and the first match answers.
struct FakeHttpServer::Route {
    QByteArray method;
    QRegularExpression pattern;
    FakeHandler handler;
};

// A scripted reply with the number of requests it still answers; _answer counts it down and
// removes it.
struct FakeHttpServer::Script {
    QRegularExpression pattern;
    FakeReply reply;
    int remaining = 1;
};

// State of one accepted socket, owned by the connections_ map. The socket pointer turns null by
// itself when the socket is deleted.
struct FakeHttpServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    // A request is being answered (or never will be): later requests on the connection wait.
    bool busy = false;
};

FakeHttpServer::FakeHttpServer(Clock& clock)
    : clock_(clock)
    , server_(std::make_unique<QTcpServer>()) {
    QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] { _accept(); });
}

// Replies still waiting on the clock hold only a weak reference to alive_; it expires with this
// object, and they then do nothing but lower their shared counter.
FakeHttpServer::~FakeHttpServer() {
    *alive_ = false;
    for (auto& [socket, connection] : connections_) {
        if (connection->socket) {
            // Disconnected first, because abort() emits disconnected and the handler from _accept
            // would run during the destruction.
            QObject::disconnect(connection->socket, nullptr, nullptr, nullptr);
            connection->socket->abort();
            connection->socket->deleteLater();
        }
    }
}

// With port 0 the system picks a free port, which port() reports afterwards.
bool FakeHttpServer::listen(quint16 port, const QHostAddress& address) {
    return server_->listen(address, port);
}

quint16 FakeHttpServer::port() const {
    return server_->serverPort();
}

QString FakeHttpServer::baseUrl() const {
    const QHostAddress address = server_->serverAddress();
    QString host = QStringLiteral("127.0.0.1");
    if (address.protocol() == QAbstractSocket::IPv4Protocol && address != QHostAddress::AnyIPv4) {
        host = address.toString();
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol && address != QHostAddress::AnyIPv6) {
        host = QLatin1Char('[') + address.toString() + QLatin1Char(']');
    }
    return QStringLiteral("http://%1:%2").arg(host).arg(port());
}

// Add a fixed path before a placeholder pattern that would match it too, since the earlier route
// wins.
void FakeHttpServer::route(const QByteArray& method, const QString& pattern, FakeHandler handler) {
    routes_.push_back(Route{method, _compilePattern(pattern), std::move(handler)});
}

void FakeHttpServer::script(const QString& pattern, FakeReply reply, int times) {
    scripts_.push_back(Script{_compilePattern(pattern), std::move(reply), times});
}

void FakeHttpServer::clearScripts() {
    scripts_.clear();
}

// Looked at in _accept only, so connections already accepted go on being read.
void FakeHttpServer::setStallRequests(bool stall) {
    stallRequests_ = stall;
}

QString FakeHttpServer::stalledConnectBaseUrl() {
    if (!stalledServer_) {
        // Linux queues backlog + 1 connections a listener has not accepted and drops the SYN of
        // any further one, so with two fillers queued every new connection hangs.
        constexpr int kBacklog = 1;
        stalledServer_ = std::make_unique<QTcpServer>();
        // Has to come before listen(), which passes the size to the system.
        stalledServer_->setListenBacklogSize(kBacklog);
        stalledServer_->listen(QHostAddress::LocalHost, 0);
        // Keeps Qt from accepting the fillers, which would free their places in the queue.
        stalledServer_->pauseAccepting();
        // Runs for 0 and 1, giving the two fillers that a backlog of 1 needs.
        for (int i = 0; i <= kBacklog; ++i) {
            auto filler = std::make_unique<QTcpSocket>();
            filler->connectToHost(QHostAddress::LocalHost, stalledServer_->serverPort());
            QTcpSocket* raw = filler.get();
            // Events are processed meanwhile, since the connection completes through the event
            // loop. Each filler must be connected before the next is started, so that it really
            // holds a place.
            processEventsUntil([raw] { return raw->state() == QAbstractSocket::ConnectedState; });
            stalledFillers_.push_back(std::move(filler));
        }
    }
    return QStringLiteral("http://127.0.0.1:%1").arg(stalledServer_->serverPort());
}

// Compares with the decoded path and ignores the method. Requests answered by a script, by a
// failing handler or with 404 count too, because _answer logs them all.
int FakeHttpServer::hits(const QString& pattern) const {
    const QRegularExpression compiled = _compilePattern(pattern);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& request) {
        return compiled.match(request.path).hasMatch();
    }));
}

std::vector<FakeHttpRequest> FakeHttpServer::requestsTo(const QString& pattern) const {
    const QRegularExpression compiled = _compilePattern(pattern);
    std::vector<FakeHttpRequest> found;
    std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(found),
                 [&](const auto& request) { return compiled.match(request.path).hasMatch(); });
    return found;
}

int FakeHttpServer::openConnections() const {
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(), [](const auto& entry) {
        // The state is checked as well, because a closed connection stays in the map until a later
        // turn of the event loop.
        return entry.second->socket && entry.second->socket->state() == QAbstractSocket::ConnectedState;
    }));
}

void FakeHttpServer::_accept() {
    // One newConnection signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        Connection* raw = connection.get();
        connections_[socket] = std::move(connection);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket, raw] {
            socket->deleteLater();
            // Dropped on a later turn: a reset sent while a request is processed disconnects at once.
            QMetaObject::invokeMethod(
                server_.get(),
                [this, socket, raw] {
                    const auto found = connections_.find(socket);
                    // A new socket may get the address of a deleted one before this runs.
                    // Comparing the Connection as well keeps the newer entry.
                    if (found != connections_.end() && found->second.get() == raw) {
                        connections_.erase(found);
                    }
                },
                Qt::QueuedConnection);
        });
        if (stallRequests_) {
            // Read nothing: the socket buffers fill and the client's writes stall.
            socket->setReadBufferSize(1);
            continue;
        }
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            const auto found = connections_.find(socket);
            if (found != connections_.end()) {
                _readFrom(*found->second);
            }
        });
        // Bytes that came before the handler was connected may raise no further signal, so they
        // are read now.
        _readFrom(*raw);
    }
}

void FakeHttpServer::_readFrom(Connection& connection) {
    // Tried only before anything was read into the buffer, because the new owner must find the
    // whole request still in the socket.
    if (upgradeHandler_ && connection.buffer.isEmpty() && !connection.busy && _handOverUpgrade(connection)) {
        return; // `connection` is gone
    }
    connection.buffer.append(connection.socket->readAll());
    _process(connection);
}

bool FakeHttpServer::_handOverUpgrade(Connection& connection) {
    // Peeking leaves the bytes in the socket, whether or not the connection is handed over.
    const QByteArray head = connection.socket->peek(64 * 1024);
    const qsizetype headerEnd = head.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return false;
    }
    FakeHttpRequest request;
    _parseHead(head.left(headerEnd), request);
    if (request.header("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
        return false;
    }
    // Logged here because an upgrade request never passes through _answer.
    requests_.push_back(request);
    QTcpSocket* socket = connection.socket;
    // Removes the handlers set in _accept, so this server no longer reads from the socket or
    // deletes it. The erase below destroys `connection`, hence the local copy of the pointer.
    QObject::disconnect(socket, nullptr, socket, nullptr);
    connections_.erase(socket);
    // The new owner deletes it; the listener must not delete it a second time.
    socket->setParent(nullptr);
    upgradeHandler_(socket);
    return true;
}

void FakeHttpServer::_process(Connection& connection) {
    // The buffer may hold several requests or part of one. An incomplete one stays there and is
    // parsed again from its start when more bytes arrive.
    while (!connection.busy && connection.socket) {
        const qsizetype headerEnd = connection.buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        FakeHttpRequest request;
        const qsizetype contentLength = _parseHead(connection.buffer.left(headerEnd), request);
        // The 4 is the blank line's "\r\n\r\n". With headerEnd 50 and a length of 10 the request
        // takes 64 bytes, so 60 buffered bytes are not enough yet.
        const qsizetype total = headerEnd + 4 + contentLength;
        if (connection.buffer.size() < total) {
            return;
        }
        request.body = connection.buffer.mid(headerEnd + 4, contentLength);
        connection.buffer.remove(0, total);
        const bool closeAfter = request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
        FakeReply reply = _answer(request);
        // Set before delivery: _deliver clears it once a whole reply went out on a connection kept
        // open. After a fault that withholds the rest it stays set, and later requests stay
        // unanswered.
        connection.busy = true;
        QTcpSocket* socket = connection.socket;
        if (reply.latency > Duration::zero()) {
            peakRepliesInFlight_ = std::max(peakRepliesInFlight_, ++*repliesInFlight_);
            // The callback may outlive the server and the socket. It therefore holds the counter
            // itself, and weak references to the other two.
            clock_.schedule(reply.latency,
                            [this, alive = std::weak_ptr<bool>(alive_), guard = QPointer<QTcpSocket>(socket),
                             inFlight = repliesInFlight_, reply = std::move(reply), closeAfter] {
                                // Lowered first, so the count is right even when there is nobody
                                // left to answer.
                                --*inFlight;
                                if (alive.lock() && guard) {
                                    _deliver(guard, reply, closeAfter);
                                }
                            });
            return;
        }
        // An immediate reply counts as one more in flight for the peak, without touching the
        // counter: two delayed ones and this give 3.
        peakRepliesInFlight_ = std::max(peakRepliesInFlight_, *repliesInFlight_ + 1);
        // May call _process again for the same connection. `connection` stays valid even if the
        // socket closes here, because its entry is erased on a later turn.
        _deliver(socket, reply, closeAfter);
    }
}

FakeReply FakeHttpServer::_answer(FakeHttpRequest& request) {
    const auto fillParams = [&](const QRegularExpressionMatch& match, const QRegularExpression& pattern) {
        for (const QString& name : pattern.namedCaptureGroups()) {
            // The list has an empty name for each group without one, starting with the whole
            // match.
            if (!name.isEmpty()) {
                request.params[name] = match.captured(name);
            }
        }
    };
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        const auto match = it->pattern.match(request.path);
        if (!match.hasMatch()) {
            continue;
        }
        fillParams(match, it->pattern);
        requests_.push_back(request);
        // Copied before the erase below destroys the script that holds it.
        FakeReply reply = it->reply;
        // A count of 2 answers twice and is then removed. Zero or a negative count is never
        // lowered, so such a script stays until clearScripts().
        if (it->remaining > 0 && --it->remaining == 0) {
            scripts_.erase(it);
        }
        return reply;
    }
    for (const Route& route : routes_) {
        const auto match = route.pattern.match(request.path);
        if (route.method != request.method || !match.hasMatch()) {
            continue;
        }
        fillParams(match, route.pattern);
        // Logged before the handler runs, so a request whose handler throws is in the log too.
        requests_.push_back(request);
        try {
            FakeReply reply = route.handler(request);
            // Added to the latency the handler chose: 20 ms there and 30 ms by default make 50 ms.
            reply.latency += defaultLatency_;
            afterRoute(request);
            return reply;
        } catch (const std::exception& e) {
            // A broken fixture shows up as a failed request, not as a crash of the test program.
            return FakeReply::json(
                Json{{"success", false}, {"error", std::string("fake handler failed: ") + e.what()}}, 500);
        }
    }
    requests_.push_back(request);
    return FakeReply::json(Json{{"success", false}, {"error", "fake: no route"}}, 404);
}

void FakeHttpServer::_streamEndlessly(QTcpSocket* socket, bool chunked) {
    // Topped up whenever the socket has sent what it held, so the fake itself holds little.
    constexpr qsizetype kPiece = 64 * 1024;
    // At most about four pieces, 256 KiB, wait in the socket; bytesWritten triggers the next
    // top-up.
    constexpr qint64 kQueued = 4 * kPiece;
    QByteArray piece(kPiece, 'x');
    if (chunked) {
        // A chunk is its size in hex, the data and a line end: 65536 bytes are announced as
        // "10000". The zero-size chunk that would end the body is never sent.
        piece = QByteArray::number(kPiece, 16) + "\r\n" + piece + "\r\n";
    }
    // Shares the counter instead of using the server, since the socket keeps this callback. Only
    // the body bytes are counted, not the chunk framing.
    const auto topUp = [socket, piece, streamed = streamedBytes_] {
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < kQueued) {
            socket->write(piece);
            *streamed += kPiece;
        }
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
    topUp();
}

void FakeHttpServer::_deliver(QTcpSocket* socket, const FakeReply& reply, bool closeAfter) {
    if (reply.fault == FakeFault::reset) {
        _reset(socket);
        return;
    }
    // The connection stays open and busy, so the client waits until its own timeout.
    if (reply.fault == FakeFault::noReply) {
        return;
    }
    const bool endless = reply.fault == FakeFault::endlessBodyWithLength ||
                         reply.fault == FakeFault::endlessBodyUntilClose ||
                         reply.fault == FakeFault::endlessChunkedBody;
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + _reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.isEmpty()) {
        head += "Content-Type: " + reply.contentType + "\r\n";
    }
    switch (reply.fault) {
    case FakeFault::endlessBodyWithLength:
        head += "Content-Length: 1099511627776\r\n"; // 1 TiB
        break;
    case FakeFault::endlessBodyUntilClose:
        break;
    case FakeFault::endlessChunkedBody:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    default:
        // Announces the whole body even when a fault sends only part, so the client can tell that
        // it is incomplete.
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        break;
    }
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += closeAfter || reply.fault == FakeFault::endlessBodyUntilClose ? "Connection: close\r\n\r\n"
                                                                          : "Connection: keep-alive\r\n\r\n";
    socket->write(head);
    if (endless) {
        _streamEndlessly(socket, reply.fault == FakeFault::endlessChunkedBody);
        return;
    }
    switch (reply.fault) {
    case FakeFault::headersOnly:
        socket->flush();
        return;
    case FakeFault::partialBody:
        socket->write(reply.body.left(reply.partialBytes));
        socket->flush();
        return;
    case FakeFault::partialBodyThenClose:
        socket->write(reply.body.left(reply.partialBytes));
        // Closes after the bytes already written have gone out, unlike abort().
        socket->disconnectFromHost();
        return;
    case FakeFault::partialBodyThenReset: {
        socket->write(reply.body.left(reply.partialBytes));
        socket->flush();
        // Reset on a later turn, once the partial body is on its way.
        QTimer::singleShot(0, socket, [socket] { _reset(socket); });
        return;
    }
    default:
        break;
    }
    socket->write(reply.body);
    if (closeAfter) {
        socket->disconnectFromHost();
        return;
    }
    // Looked up again, because the entry may have been dropped since the reply was chosen.
    const auto found = connections_.find(socket);
    if (found != connections_.end()) {
        // Frees the connection and answers requests that arrived while this one was held.
        found->second->busy = false;
        _process(*found->second);
    }
}

} // namespace varnelo::testing
