// The floor for a Code Mode worker's start: a program linked only to SpiderMonkey and the
// C++ runtime that does what a worker does up to its first frame. It reads one
// initialization line ({"source": ...}) on standard input, sets up an engine with the
// standard built-ins, runs the source and writes one line on standard output.
#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Initialization.h>
#include <js/JSON.h>
#include <js/SourceText.h>
#include <unistd.h>

#include <string>

namespace {

const JSClass kGlobal = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

std::string read_line() {
  std::string line;
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

bool run(JSContext* cx, const std::string& frame) {
  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobal, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return false;
  JSAutoRealm realm(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) return false;
  // The frame is read by the engine's own JSON parser, as the worker reads it with its own.
  std::u16string wide(frame.begin(), frame.end());
  JS::RootedValue parsed(cx);
  if (!JS_ParseJSON(cx, wide.data(), static_cast<uint32_t>(wide.size()), &parsed) || !parsed.isObject()) return false;
  JS::RootedObject object(cx, &parsed.toObject());
  JS::RootedValue source(cx);
  if (!JS_GetProperty(cx, object, "source", &source) || !source.isString()) return false;
  JS::UniqueChars code = JS_EncodeStringToUTF8(cx, JS::RootedString(cx, source.toString()));
  if (!code) return false;
  JS::SourceText<mozilla::Utf8Unit> text;
  std::string body = std::string("(async () => {") + code.get() + "\n})()";
  if (!text.init(cx, body.data(), body.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::CompileOptions compile(cx);
  compile.setFileAndLine("cell.js", 1);
  JS::RootedValue result(cx);
  return JS::Evaluate(cx, compile, text, &result);
}

}  // namespace

int main() {
  std::string frame = read_line();
  if (!JS_Init()) return 1;
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (!cx || !JS::InitSelfHostedCode(cx)) return 1;
  bool ok = run(cx, frame);
  const char* line = ok ? "{\"finished\":{\"ok\":null}}\n" : "{\"finished\":{\"error\":\"failed\"}}\n";
  std::string out(line);
  if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
  JS_DestroyContext(cx);
  JS_ShutDown();
  return ok ? 0 : 1;
}
