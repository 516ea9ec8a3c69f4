#include "core/http/http_client.h"

#include "core/async/paced_resumer.h"
#include "core/async/shared_result.h"
#include "core/async/thread_handoff.h"
#include "core/json/json_text.h"
#include "core/log/step_probe.h"
#include "core/text/unicode_text.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>

#include <algorithm>
#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <numeric>

namespace varnelo {
namespace {

bool _carriesBearerToken(const HttpHeaders& headers) {
    return headers.value(QStringLiteral("Authorization"))
        .trimmed()
        .startsWith(QLatin1String("bearer"), Qt::CaseInsensitive);
}

bool _mayCarryCredentials(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ||
           isLoopbackHost(url.host());
}

int _portOf(const QUrl& url) {
    const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return url.port(https ? 443 : 80);
}

bool _sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && _portOf(a) == _portOf(b);
}

// Redirects a request follows at most (Qt's default), with or without a token.
constexpr int kMaxRedirects = 50;

// Qt reads a reply only this far ahead of us, so a fast reply cannot fill memory before the size
// cap is checked.
constexpr qint64 kReadBufferBytes = 256 * 1024;

QByteArray _charset(const QByteArray& contentType) {
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray item = part.trimmed();
        if (item.toLower().startsWith("charset=")) {
            QByteArray name = item.mid(8).trimmed().toLower();
            if (name.size() >= 2 && (name.startsWith('"') || name.startsWith('\''))) {
                name = name.mid(1, name.size() - 2);
            }
            return name;
        }
    }
    return {};
}

std::string _bodyText(const QByteArray& body, const QByteArray& contentType) {
    const QByteArray charset = _charset(contentType);
    if (!charset.isEmpty() && charset != "utf-8" && charset != "utf8") {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) {
            const QString text = decoder.decode(body);
            if (!decoder.hasError()) {
                return text.toStdString();
            }
        }
    }
    const std::string_view raw(body.constData(), static_cast<std::size_t>(body.size()));
    return isValidUtf8(raw) ? std::string(raw) : repairUtf8(raw);
}

// One request on the wire. Whatever ends it first (reply, time-out, cancel, size cap) wins; the
// waiting coroutine resumes on a later turn of the event loop, never inside a signal of the reply.
struct _Exchange {
    Clock& clock;
    Duration connectLimit;
    Duration sendLimit;
    Duration receiveLimit;
    qint64 maxBodyBytes = 0;
    HttpResponseType responseType = HttpResponseType::json;
    // Set when the request carries a bearer token: redirects may not leave this origin.
    std::optional<QUrl> credentialOrigin;
    // Redirects followed so far.
    int redirects = 0;
    bool acceptAnyStatus = false;

    QPointer<QNetworkReply> reply;
    TimerHandle connectTimer;
    TimerHandle sendTimer;
    TimerHandle receiveTimer;
    CancelSubscription cancelSubscription;
    bool requestSent = false;
    // Always true for a request without a body.
    bool bodySent = false;
    QByteArray body;

    bool done = false;
    std::exception_ptr error;
    HttpResponse response;
    std::coroutine_handle<> waiter;
    // Gives the request's place in its manager back when the exchange ends.
    std::function<void()> release;
};

using _ExchangePtr = std::shared_ptr<_Exchange>;

// Replies that end together (a burst after a stall) resume their callers a few to a turn: every
// caller's work on its reply in one turn held the UI thread 4-5 ms.
constexpr std::size_t kResumesPerTurn = 4;

void _resumeLater(std::coroutine_handle<> handle) {
    // Requests are sent and answered on the UI thread only. A step is what the request's caller
    // does with the reply, until it waits again.
    static PacedResumer resumer(kResumesPerTurn, "http resume");
    resumer.resumeLater(handle);
}

void _finish(const _ExchangePtr& x, std::exception_ptr error) {
    if (x->done) {
        return;
    }
    x->done = true;
    x->error = std::move(error);
    x->connectTimer.cancel();
    x->sendTimer.cancel();
    x->receiveTimer.cancel();
    x->cancelSubscription.reset();
    if (x->release) {
        std::exchange(x->release, {})();
    }
    if (QNetworkReply* reply = x->reply) {
        x->reply = nullptr;
        if (!reply->isFinished()) {
            reply->abort(); // our handlers see `done` and stay out
        }
        reply->deleteLater();
    }
    if (x->waiter) {
        _resumeLater(std::exchange(x->waiter, {}));
    }
}

void _fail(const _ExchangePtr& x, HttpErrorKind kind, std::optional<int> status = std::nullopt,
           int networkError = 0) {
    _finish(x, std::make_exception_ptr(HttpException(kind, status, networkError)));
}

void _arm(const _ExchangePtr& x, TimerHandle& timer, Duration limit, HttpErrorKind kind) {
    timer.cancel();
    if (limit <= Duration::zero()) {
        return; // no limit
    }
    timer = x->clock.schedule(limit, [weak = std::weak_ptr<_Exchange>(x), kind] {
        if (auto exchange = weak.lock()) {
            _fail(exchange, kind);
        }
    });
}

// Data came back: the connection and the request are behind us, the receive limit restarts.
void _receiving(const _ExchangePtr& x) {
    x->connectTimer.cancel();
    x->sendTimer.cancel();
    _arm(x, x->receiveTimer, x->receiveLimit, HttpErrorKind::receiveTimeout);
}

bool _takeBody(const _ExchangePtr& x) {
    // Checked before the bytes are taken, so the body itself never grows past the cap.
    if (x->body.size() + x->reply->bytesAvailable() > x->maxBodyBytes) {
        _fail(x, HttpErrorKind::bodyTooLarge);
        return false;
    }
    x->body.append(x->reply->readAll());
    return true;
}

void _complete(const _ExchangePtr& x) {
    const ScopedStep step("http reply");
    QNetworkReply* reply = x->reply;
    if (!_takeBody(x)) {
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Errors below 200 are those of the connection and proxies: the body (if any) is incomplete,
    // even when a status line had arrived.
    const bool brokenOff = (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
                           error == QNetworkReply::ProtocolUnknownError ||
                           error == QNetworkReply::ProtocolFailure;
    const bool redirectError = error == QNetworkReply::TooManyRedirectsError ||
                               error == QNetworkReply::InsecureRedirectError ||
                               (x->redirects > 0 && error == QNetworkReply::UnknownNetworkError);
    if (redirectError) {
        _fail(x, HttpErrorKind::redirectRefused);
        return;
    }
    if (brokenOff || !status.isValid()) {
        _fail(x, HttpErrorKind::connection, std::nullopt,
              error == QNetworkReply::NoError ? int(QNetworkReply::UnknownNetworkError) : int(error));
        return;
    }
    const int code = status.toInt();
    // After a redirect Qt may end a loop (or a redirected POST) with a stray status or an unknown
    // error instead of its redirect error: that outcome is the redirect's.
    if (x->redirects > 0 &&
        (error == QNetworkReply::UnknownNetworkError || code < 200 || (code >= 300 && code < 400))) {
        _fail(x, HttpErrorKind::redirectRefused);
        return;
    }
    if ((code < 200 || code > 299) && !x->acceptAnyStatus) {
        _fail(x, HttpErrorKind::badStatus, code);
        return;
    }
    HttpResponse& response = x->response;
    response.statusCode = code;
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        response.headers.set(QString::fromLatin1(name), QString::fromUtf8(value));
    }
    const QByteArray contentType = reply->rawHeader("Content-Type");
    response.text = _bodyText(x->body, contentType);
    x->body.clear();
    if (x->responseType == HttpResponseType::json && contentType.toLower().contains("json")) {
        response.json = parseJson(response.text);
    }
    _finish(x, nullptr);
}

// A reply's handler holds the exchange. Qt may free the handler (and with it the last reference)
// on its network thread, under a lock of its own that the thread-sanitized build cannot see: each
// run of a handler hands its writes off, and the holder takes them over before it lets go.
struct _HandlerExchange {
    _ExchangePtr x;
    explicit _HandlerExchange(_ExchangePtr exchange)
        : x(std::move(exchange)) {}
    _HandlerExchange(const _HandlerExchange&) = default;
    _HandlerExchange(_HandlerExchange&&) noexcept = default;
    _HandlerExchange& operator=(const _HandlerExchange&) = delete;
    _HandlerExchange& operator=(_HandlerExchange&&) = delete;
    ~_HandlerExchange() {
        if (x) {
            takeOver(x.get());
        }
    }
};

template <typename Signal, typename Handler>
void _onReply(QNetworkReply* reply, Signal signal, const _ExchangePtr& x, Handler handler) {
    QObject::connect(reply, signal, reply, [held = _HandlerExchange{x}, handler](auto&&... args) {
        handler(held.x, std::forward<decltype(args)>(args)...);
        handOff(held.x.get());
    });
}

void _wire(const _ExchangePtr& x) {
    QNetworkReply* reply = x->reply;
    // Qt reports the request as sent once its head is written; a body may still be on its way.
    // The send limit covers every pause while the body is written, the receive limit starts after it.
    _onReply(reply, &QNetworkReply::uploadProgress, x, [](const _ExchangePtr& x, qint64 sent, qint64 total) {
        if (x->done || sent <= 0 || x->bodySent) {
            return;
        }
        x->connectTimer.cancel();
        x->bodySent = sent >= total;
        if (x->bodySent && x->requestSent) {
            _receiving(x);
        } else if (!x->bodySent) {
            _arm(x, x->sendTimer, x->sendLimit, HttpErrorKind::sendTimeout);
        }
    });
    _onReply(reply, &QNetworkReply::requestSent, x, [](const _ExchangePtr& x) {
        if (x->done) {
            return;
        }
        x->requestSent = true;
        if (x->bodySent) {
            _receiving(x);
        } else {
            x->connectTimer.cancel();
            _arm(x, x->sendTimer, x->sendLimit, HttpErrorKind::sendTimeout);
        }
    });
    _onReply(reply, &QNetworkReply::metaDataChanged, x, [](const _ExchangePtr& x) {
        if (x->done) {
            return;
        }
        _receiving(x);
        const QVariant length = x->reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > x->maxBodyBytes) {
            _fail(x, HttpErrorKind::bodyTooLarge);
        }
    });
    _onReply(reply, &QNetworkReply::readyRead, x, [](const _ExchangePtr& x) {
        if (x->done) {
            return;
        }
        _receiving(x);
        _takeBody(x);
    });
    _onReply(reply, &QNetworkReply::finished, x, [](const _ExchangePtr& x) {
        if (!x->done) {
            _complete(x);
        }
    });
    // The manager went away with the reply still running (its client was destroyed).
    _onReply(reply, &QObject::destroyed, x, [](const _ExchangePtr& x, QObject*) {
        x->reply = nullptr;
        _fail(x, HttpErrorKind::connection, std::nullopt, QNetworkReply::OperationCanceledError);
    });
    _onReply(reply, &QNetworkReply::redirected, x, [](const _ExchangePtr& x, const QUrl& target) {
        if (x->done) {
            return;
        }
        ++x->redirects;
        if (!x->credentialOrigin) {
            return; // Qt follows it under its own policy
        }
        // Qt copies every header, the token too, onto the redirected request. Qt's own count ends a
        // verified loop with a misleading error: stop it here first.
        if (x->redirects >= kMaxRedirects) {
            _fail(x, HttpErrorKind::redirectRefused);
            return;
        }
        const QUrl next = x->reply->url().resolved(target);
        if (!_mayCarryCredentials(next)) {
            _fail(x, HttpErrorKind::insecureCredentials);
            return;
        }
        if (!_sameOrigin(next, *x->credentialOrigin)) {
            _fail(x, HttpErrorKind::redirectRefused);
            return;
        }
        Q_EMIT x->reply->redirectAllowed();
    });
}

// Holds its state by pointer: GCC 12 copies an awaiter named in a co_await expression.
struct _ExchangeAwaiter {
    _ExchangePtr state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) const { state->waiter = handle; }
    void await_resume() const noexcept {}
};

QNetworkReply* _start(QNetworkAccessManager& manager, const QNetworkRequest& request, HttpMethod method,
                      const QByteArray& body) {
    switch (method) {
    case HttpMethod::get:
        return manager.get(request);
    case HttpMethod::post:
        return manager.post(request, body);
    case HttpMethod::put:
        return manager.put(request, body);
    case HttpMethod::patch:
        return manager.sendCustomRequest(request, QByteArrayLiteral("PATCH"), body);
    case HttpMethod::del:
        return body.isEmpty() ? manager.deleteResource(request)
                              : manager.sendCustomRequest(request, QByteArrayLiteral("DELETE"), body);
    }
    return manager.get(request);
}

// Qt's fixed number of HTTP/1.1 connections per host and manager.
constexpr int kConnectionsPerManager = 6;

} // namespace

// The network managers of a client and the requests each has on the wire per host. A request goes
// to the first manager with a free connection to its host, so light traffic keeps to one manager
// (and its kept-alive connections); a new manager is made only when all are full. Past the client's
// limit per host a request waits here, not in a manager, so its time-outs start only once it has a
// connection.
struct HttpClient::ManagerPool {
    struct Host {
        std::vector<int> inFlight; // per manager
        std::deque<SharedResult<std::size_t>> waiting;
    };

    int maxConnectionsPerHost = kConnectionsPerManager;
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    // By "scheme://host:port".
    std::map<QString, Host> hosts;

    ~ManagerPool() {
        // The client went away: waiting requests fail as their running ones do.
        for (auto& [name, host] : hosts) {
            for (SharedResult<std::size_t>& waiter : host.waiting) {
                _later([waiter]() mutable {
                    waiter.setError(std::make_exception_ptr(HttpException(
                        HttpErrorKind::connection, std::nullopt, QNetworkReply::OperationCanceledError)));
                });
            }
        }
    }

    // A manager with a free connection to `host`, taken; none when the host's limit is reached.
    std::optional<std::size_t> tryAcquire(const QString& name) {
        Host& host = hosts[name];
        host.inFlight.resize(managers.size(), 0);
        if (std::accumulate(host.inFlight.begin(), host.inFlight.end(), 0) >= maxConnectionsPerHost) {
            return std::nullopt;
        }
        auto free = std::find_if(host.inFlight.begin(), host.inFlight.end(),
                                 [](int count) { return count < kConnectionsPerManager; });
        if (free == host.inFlight.end()) {
            managers.push_back(std::make_unique<QNetworkAccessManager>());
            host.inFlight.push_back(0);
            free = std::prev(host.inFlight.end());
        }
        ++*free;
        return static_cast<std::size_t>(free - host.inFlight.begin());
    }

    // Gives the place back; the first request still waiting for the host takes it, on a later turn.
    void release(const QString& name, std::size_t manager, const std::weak_ptr<ManagerPool>& self) {
        const auto found = hosts.find(name);
        if (found == hosts.end() || manager >= found->second.inFlight.size()) {
            return;
        }
        Host& host = found->second;
        --host.inFlight[manager];
        while (!host.waiting.empty()) {
            SharedResult<std::size_t> next = host.waiting.front();
            host.waiting.pop_front();
            if (next.isDone()) {
                continue; // cancelled while it waited
            }
            ++host.inFlight[manager];
            _later([next, name, manager, self]() mutable {
                const auto pool = self.lock();
                if (next.isDone()) {
                    if (pool) {
                        pool->release(name, manager, self); // cancelled in the meantime
                    }
                } else if (!pool) {
                    next.setError(std::make_exception_ptr(HttpException(
                        HttpErrorKind::connection, std::nullopt, QNetworkReply::OperationCanceledError)));
                } else {
                    next.setValue(manager);
                }
            });
            return;
        }
        if (std::all_of(host.inFlight.begin(), host.inFlight.end(), [](int count) { return count <= 0; })) {
            hosts.erase(found);
        }
    }

    static void _later(std::function<void()> work) {
        if (auto* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
        } else {
            work();
        }
    }
};

HttpClient::HttpClient(Clock& clock, HttpClientOptions options)
    : clock_(clock)
    , options_(options)
    , pool_(std::make_shared<ManagerPool>()) {
    pool_->maxConnectionsPerHost = std::max(1, options_.maxConnectionsPerHost);
    pool_->managers.push_back(std::make_unique<QNetworkAccessManager>());
}

int HttpClient::networkManagerCount() const {
    return static_cast<int>(pool_->managers.size());
}

int HttpClient::requestsInFlight() const {
    return *callers_;
}

HttpClient::~HttpClient() = default;

void HttpClient::addInterceptor(std::shared_ptr<HttpInterceptor> interceptor) {
    interceptors_.push_back(std::move(interceptor));
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    // Counted until this call returns or throws to its caller, which is after the reply's posted
    // resumption has run (the place on the wire is given back before that).
    struct Counted {
        std::shared_ptr<int> count;
        explicit Counted(std::shared_ptr<int> counter)
            : count(std::move(counter)) {
            ++*count;
        }
        ~Counted() { --*count; }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
    };
    const Counted counted(callers_);
    const auto interceptors = interceptors_;
    for (const auto& interceptor : interceptors) {
        interceptor->onRequest(request);
    }
    if (request.cancelToken) {
        request.cancelToken->throwIfCancelled();
    }
    const QUrl url = request.fullUrl();
    if (url.isEmpty()) {
        throw HttpException(HttpErrorKind::invalidRequest);
    }
    const bool credentials = _carriesBearerToken(request.headers);
    if (credentials && !_mayCarryCredentials(url)) {
        throw HttpException(HttpErrorKind::insecureCredentials);
    }

    QNetworkRequest networkRequest(url);
    for (const auto& [name, value] : request.headers.entries()) {
        networkRequest.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    // The three limits follow the HTTP/1.1 exchange signals (request written, reply data).
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    networkRequest.setMaximumRedirectsAllowed(kMaxRedirects);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                credentials ? QNetworkRequest::UserVerifiedRedirectPolicy
                                            : QNetworkRequest::NoLessSafeRedirectPolicy);

    auto exchange = std::make_shared<_Exchange>(_Exchange{
        clock_,
        request.connectTimeout.value_or(options_.connectTimeout),
        request.sendTimeout.value_or(options_.sendTimeout),
        request.receiveTimeout.value_or(options_.receiveTimeout),
        request.maxBodyBytes.value_or(options_.maxBodyBytes),
        request.responseType,
        credentials ? std::optional<QUrl>(url) : std::nullopt,
    });
    exchange->bodySent = request.body.isEmpty();
    exchange->acceptAnyStatus = request.acceptAnyStatus;
    const QString host = url.scheme().toLower() + QStringLiteral("://") + url.host().toLower() +
                         QLatin1Char(':') + QString::number(_portOf(url));
    std::optional<std::size_t> manager = pool_->tryAcquire(host);
    if (!manager) {
        SharedResult<std::size_t> place;
        pool_->hosts[host].waiting.push_back(place);
        CancelSubscription cancelWhileWaiting;
        if (request.cancelToken) {
            cancelWhileWaiting = request.cancelToken->onCancel([place](const std::string& reason) mutable {
                place.setError(std::make_exception_ptr(CancelledException(reason)));
            });
        }
        QCoro::Task<std::size_t> waiting = place.wait();
        manager = co_await std::move(waiting);
    }
    exchange->release = [pool = std::weak_ptr<ManagerPool>(pool_), host, manager = *manager] {
        if (auto alive = pool.lock()) {
            alive->release(host, manager, pool);
        }
    };
    {
        // Ends before the wait: a step held across it would take in whatever runs meanwhile.
        const ScopedStep step("http send");
        exchange->reply = _start(*pool_->managers[*manager], networkRequest, request.method, request.body);
        exchange->reply->setReadBufferSize(kReadBufferBytes);
        _wire(exchange);
        _arm(exchange, exchange->connectTimer, exchange->connectLimit, HttpErrorKind::connectTimeout);
        if (request.cancelToken) {
            exchange->cancelSubscription = request.cancelToken->onCancel(
                [weak = std::weak_ptr<_Exchange>(exchange)](const std::string& reason) {
                    if (auto x = weak.lock()) {
                        _finish(x, std::make_exception_ptr(CancelledException(reason)));
                    }
                });
        }
    }

    const _ExchangeAwaiter awaiter{exchange};
    co_await awaiter;
    if (exchange->error) {
        std::rethrow_exception(exchange->error);
    }
    co_return std::move(exchange->response);
}

} // namespace varnelo
