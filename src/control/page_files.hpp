// The page's files (the source tree's ui/ folder), compiled into the agent
// by the build (tools/gen_page_files.py).
#pragma once

#include <span>
#include <string_view>

namespace quelvane {

struct PageFile {
  std::string_view path;  // the route: /ui/<name>, and / for index.html
  std::string_view contentType;
  std::string_view body;
};

std::span<const PageFile> pageFiles();

}  // namespace quelvane
