#include "agent_server/attachments/compound.hpp"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>

#include <algorithm>

#include "agent_server/attachments/package.hpp"
#include "agent_server/attachments/texts.hpp"

namespace tovira_app_server::attachments::document {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using Object = std::unique_ptr<void, Unref>;

constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

}  // namespace

struct Compound::State {
  Object input;
  Object file;
  GsfInfile* infile() const { return static_cast<GsfInfile*>(file.get()); }
};

Compound::Compound(std::unique_ptr<State> state) : state_(std::move(state)) {}
Compound::Compound(Compound&&) noexcept = default;
Compound& Compound::operator=(Compound&&) noexcept = default;
Compound::~Compound() = default;

Result<Compound> Compound::open(std::string_view bytes) {
  auto state = std::make_unique<State>();
  state->input.reset(gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), FALSE));
  // libgsf's own message is English about its tables ("Inconsistent block allocation
  // table"): the signature tells a file of another kind from a damaged compound file.
  GsfInfile* file = state->input ? gsf_infile_msole_new(static_cast<GsfInput*>(state->input.get()), nullptr) : nullptr;
  if (!file) return fail(bytes.starts_with(kSignature) ? texts::kCompoundDamaged : texts::kCompoundNotFile);
  state->file.reset(file);
  return Compound(std::move(state));
}

bool Compound::has(std::string_view name) const {
  GsfInfile* file = state_->infile();
  for (int i = 0, n = gsf_infile_num_children(file); i < n; ++i) {
    const char* child = gsf_infile_name_by_index(file, i);
    if (child && name == child) return true;
  }
  return false;
}

Result<std::string> Compound::stream(std::string_view name) const {
  std::string key(name);
  GsfInput* child = gsf_infile_child_by_name(state_->infile(), key.c_str());
  // libgsf refuses to open a stream whose sectors do not add up, as if it were missing.
  if (!child) return fail(has(name) ? texts::kCompoundStreamDamaged : texts::kCompoundNoStream);
  Object held(child);
  return read_expanded([&](char* buffer, std::size_t room) -> Result<std::size_t> {
    gsf_off_t left = gsf_input_remaining(child);
    if (left <= 0) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(room, static_cast<std::size_t>(left));
    if (!gsf_input_read(child, n, reinterpret_cast<guint8*>(buffer))) return fail(texts::kCompoundStreamDamaged);
    return n;
  });
}

}  // namespace tovira_app_server::attachments::document
