#include "server/app/server_app.h"

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "server/backend/backend.h"
#include "server/backend/ws_server.h"
#include "server/storage/storage.h"
#include "server/words/tls_cert.h"
#include "server/words/word_service.h"

namespace qv::server {

namespace asio = boost::asio;

struct ServerApp::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<StorageWorker> worker;
  std::shared_ptr<BackendCore> core;
  std::unique_ptr<WsServer> ws;
  std::unique_ptr<HttpServer> dev;
  std::unique_ptr<HttpServer> words;
  std::thread thread;
  bool running = false;
};

void AddConnectivityRoute(HttpRoutes& routes) {
  // The marker must sit within the first 80 characters: the game reads no more.
  routes.Get("/connectivity", [](const HttpRequest&) {
    return HttpResponse::Text(
        "<!doctype html><html itemscope itemtype=\"http://schema.org/WebPage\">\n"
        "<head><title>Quorvela</title></head><body>online</body></html>\n",
        "text/html; charset=utf-8");
  });
}

ServerApp::ServerApp(ServerConfig config, std::unique_ptr<Storage> storage)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      devRoutes_(std::make_shared<HttpRoutes>()),
      wordRoutes_(std::make_shared<HttpRoutes>()),
      impl_(std::make_unique<Impl>()) {
  ResolvePaths(config_, ProcessEnvironment());
  AddConnectivityRoute(*devRoutes_);
  AddVersionRoute(*wordRoutes_, config_);
}

ServerApp::~ServerApp() {
  Stop();
}

void ServerApp::Start() {
  if (impl_->running)
    return;
  PrepareDataDir(config_);
  // A certificate of our own only where none was configured; a configured one
  // that is missing is the operator's mistake, not something to paper over.
  bool ownCert = config_.tlsCertFile == config_.dataDir + "/words_cert.pem" &&
                 config_.tlsKeyFile == config_.dataDir + "/words_key.pem";
  if (ownCert && EnsureSelfSignedCertificate(config_.tlsCertFile, config_.tlsKeyFile,
                                             {config_.listenAddress, "127.0.0.1"})) {
    spdlog::info("words: made a self-signed certificate {}", config_.tlsCertFile);
  }

  if (!storage_)
    storage_ = OpenStorage(config_.storage);
  storage_->Migrate();
  impl_->worker = std::make_unique<StorageWorker>(*storage_, /*threaded=*/true);

  BackendOptions bo;
  bo.maxMessageBytes = static_cast<std::size_t>(config_.maxMessageBytes);
  bo.rateLimit = config_.rateLimit;
  bo.sessionLifetimeMs = config_.sessionLifetimeSeconds * 1000;
  auto& io = impl_->io;
  impl_->core = std::make_shared<BackendCore>(
      bo, *impl_->worker, [&io](std::function<void()> fn) { asio::post(io, std::move(fn)); },
      [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      });

  WsServerOptions wo;
  wo.address = config_.listenAddress;
  wo.port = config_.backendPort;
  wo.path = config_.backendPath;
  wo.maxMessageBytes = bo.maxMessageBytes;
  impl_->ws = std::make_unique<WsServer>(io, wo, impl_->core);

  HttpServerOptions dev;
  dev.name = "http";
  dev.address = config_.listenAddress;
  dev.port = config_.httpPort;
  dev.maxRequestBytes = config_.maxHttpRequestBytes;
  impl_->dev = std::make_unique<HttpServer>(io, dev, devRoutes_);

  HttpServerOptions words = dev;
  words.name = "words";
  words.port = config_.wordsPort;
  words.certFile = config_.tlsCertFile;
  words.keyFile = config_.tlsKeyFile;
  impl_->words = std::make_unique<HttpServer>(io, words, wordRoutes_);

  try {
    impl_->ws->Start();
    impl_->dev->Start();
    impl_->words->Start();
  } catch (...) {
    impl_->worker->Stop();
    throw;
  }

  impl_->work.emplace(asio::make_work_guard(io));
  impl_->thread = std::thread([&io] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws must not take every player down with it.
        spdlog::error("network thread: {}", e.what());
      }
    }
  });
  impl_->running = true;
}

void ServerApp::Stop() {
  if (!impl_->running)
    return;
  impl_->running = false;
  asio::post(impl_->io, [this] {
    impl_->ws->Stop();
    impl_->dev->Stop();
    impl_->words->Stop();
  });
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable())
    impl_->thread.join();
  impl_->worker->Stop();
}

int ServerApp::BackendPort() const {
  return impl_->ws ? impl_->ws->Port() : 0;
}
int ServerApp::HttpPort() const {
  return impl_->dev ? impl_->dev->Port() : 0;
}
int ServerApp::WordsPort() const {
  return impl_->words ? impl_->words->Port() : 0;
}

std::vector<std::string> ServerApp::Endpoints() const {
  const std::string& a = config_.listenAddress;
  return {"backend ws://" + a + ":" + std::to_string(BackendPort()) + config_.backendPath,
          "http http://" + a + ":" + std::to_string(HttpPort()) + "/",
          "words https://" + a + ":" + std::to_string(WordsPort()) + "/"};
}

BackendCore& ServerApp::Backend() {
  return *impl_->core;
}

}  // namespace qv::server
