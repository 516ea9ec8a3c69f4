#pragma once

#include "core/async/clock.h"
#include "core/http/http_error.h"
#include "core/http/http_request.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <vector>

namespace varnelo {

// The client's defaults; a request may override each of them.
struct HttpClientOptions {
    // From the start of the request until the connection is up.
    Duration connectTimeout = std::chrono::seconds(10);
    // Longest pause while the request (headers and body) is being written.
    Duration sendTimeout = std::chrono::seconds(10);
    // Longest wait for the reply to start, and longest pause between two pieces of it.
    Duration receiveTimeout = std::chrono::seconds(20);
    // Replies larger than this fail instead of filling memory.
    qint64 maxBodyBytes = qint64(32) * 1024 * 1024;
    // Requests to one host (scheme, host and port) that may be on the wire at once. A network
    // manager opens at most 6 connections per host, so the client spreads requests over up to
    // ceil(n / 6) managers, made as the load asks for them. Requests past the limit wait in the
    // client for a free place: their time-outs start when they leave, a cancel ends the wait.
    int maxConnectionsPerHost = 6;
};

// Sees every request of its client before it is sent; may change it, or refuse it by throwing
// (the request is then not sent and the caller gets that failure).
class HttpInterceptor {
public:
    virtual ~HttpInterceptor() = default;
    virtual void onRequest(HttpRequest& request) = 0;
};

// HTTP over QNetworkAccessManager on the UI thread. Time-outs run on the given clock. Failures are
// HttpException (Chinese text, never holding an address, header, token or body) or, for a
// cancelled request, CancelledException with the token's reason. A bearer token ("Authorization:
// Bearer ...") is sent only over https or to a loopback address; a request carrying one follows a
// redirect only to its own scheme, host and port, and fails on any other.
class HttpClient {
public:
    explicit HttpClient(Clock& clock, HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Status 200-299 yields the reply; any other status fails with HttpErrorKind::badStatus (unless
    // the request accepts any status).
    QCoro::Task<HttpResponse> send(HttpRequest request);

    // Interceptors run in the order they were added.
    void addInterceptor(std::shared_ptr<HttpInterceptor> interceptor);
    const std::vector<std::shared_ptr<HttpInterceptor>>& interceptors() const { return interceptors_; }

    const HttpClientOptions& options() const { return options_; }
    Clock& clock() const { return clock_; }

    // Network managers made so far (at least one).
    int networkManagerCount() const;

    // Requests whose callers have not heard back yet: on the wire, waiting for a connection, or
    // ended with the caller's resumption still to come on a later turn. A caller resumes inside its
    // owner, so an owner going away waits for 0 first.
    int requestsInFlight() const;

    struct ManagerPool;

private:
    Clock& clock_;
    HttpClientOptions options_;
    std::vector<std::shared_ptr<HttpInterceptor>> interceptors_;
    std::shared_ptr<ManagerPool> pool_;
    // Calls of `send` not yet returned to their callers; shared, as a call may outlive the client.
    std::shared_ptr<int> callers_ = std::make_shared<int>(0);
};

} // namespace varnelo
