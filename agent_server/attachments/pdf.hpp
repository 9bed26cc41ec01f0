// PDF pages as sections, their text through poppler.
//
// A PDF is outside content whose cost the file does not show: a few megabytes of streams can
// inflate to gigabytes, and one page can draw the same form a million times. poppler offers
// no way to bound or stop its work, so the pages are read in a child process of their own,
// forked for the purpose, under a memory limit and a time limit, ended at once when the read
// is stopped (the turn is interrupted). One child reads the requested page and those after
// it, up to a window of pages and bytes, so reading a long document page by page loads it a
// few times instead of once a page; the texts are kept in a cache bounded in documents and
// bytes and keyed by the document's content, so a changed file is never answered from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/package.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::document {

struct PdfLimits {
  std::chrono::milliseconds time{20'000};  // the longest one reading child may take
  // What a reading child may map beyond what it inherits (room free in the heap it inherits
  // is used first).
  std::size_t memory = std::size_t{1} << 30;
  std::size_t window_pages = 64;         // pages one child reads at most
  std::size_t window_bytes = 16u << 20;  // text one child hands back at most (a page more)
};

tovira::platform::Result<Json> pdf(std::string_view bytes, const Query& query);
tovira::platform::Result<Json> pdf(std::string_view bytes, const Query& query, const PdfLimits& limits);

// How many reading children were started, for checks that reading is not repeated.
std::size_t pdf_children_started();
// Empties the cache of page texts.
void forget_pdf_texts();

}  // namespace tovira_app_server::attachments::document
