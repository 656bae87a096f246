// A folder of static files as a rule's site. With a default document, every missing path answers
// that document with 200 instead of 404 (the fallback page of single-page sites).
#pragma once

#include <filesystem>

#include "platform/http/file_server.h"
#include "quelt/modules/relay/handler.h"

namespace quelt::relay {

class FileServer final : public Handler {
 public:
  // `defaultDoc` is a path below `webRootPath`; empty for none.
  FileServer(std::string webRootPath, std::string defaultDoc);

  std::string Name() const override { return "file-server"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;

  // True when `path` names a file or folder below the web root.
  bool Exists(std::string_view path) const;
  // That file or folder opened, or why not.
  platform::http::OpenResult Open(std::string_view path) const;
  // Serve, with what Open gave for the request's path.
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request, platform::http::OpenResult opened);

 private:
  std::string webRootPath_;
  std::string defaultDoc_;
  std::filesystem::path webRootDir_;
  platform::http::FileServer fs_;
};

}  // namespace quelt::relay
