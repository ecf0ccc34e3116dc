#pragma once
// Web requests: asynchronous GET and POST with headers and a text body,
// picture downloads, one synchronous GET (the connectivity page check) and an
// echo request (ping). Completions run on the main thread during Poll().

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv/platform/picture.h"

namespace qv {

struct WebResponse {
  bool isNetworkError = false;  // no answer at all (refused, timed out, TLS failure)
  bool isHttpError = false;     // an answer with a status of 400 or more
  long status = 0;
  std::string text;
  std::string error;  // what went wrong, for the log
  bool Failed() const { return isNetworkError || isHttpError; }
};

struct SyncWebResult {
  long status = 0;  // 0 when no answer came
  std::string body;
};

using WebHeaders = std::map<std::string, std::string>;
using WebCallback = std::function<void(const WebResponse&)>;
using PictureCallback = std::function<void(const WebResponse&, Picture)>;

class WebRequests {
 public:
  virtual ~WebRequests() = default;
  virtual void Get(const std::string& url, const WebHeaders& headers, WebCallback cb) = 0;
  virtual void Post(const std::string& url, const WebHeaders& headers, const std::string& body,
                    WebCallback cb) = 0;
  // The picture is null when the download failed or was not an image.
  virtual void DownloadPicture(const std::string& url, PictureCallback cb) = 0;
  // Blocks the caller until the page answers or the time runs out; reads at
  // most maxBytes of the body.
  virtual SyncWebResult GetSync(const std::string& url, double timeoutSeconds, size_t maxBytes) = 0;
  // Starts an echo request; the returned flag turns true when it completes.
  virtual std::shared_ptr<const bool> Ping(const std::string& address) = 0;
  virtual void Poll() = 0;
};

}  // namespace qv
