// The prelude runs once per cell before the script. It keeps the host functions in its
// closure (the script never reaches the host object) and captures the built-ins it relies on
// up front, so a script that replaces JSON or Promise only breaks itself. It is called in two
// steps: everything that does not depend on the cell (a worker does that while it waits for
// its script), then `install` with the cell's catalog, which adds `tools` and `ALL_TOOLS`.
#include "agent_server/code_mode/engine/prelude.hpp"

namespace tovira_app_server::code_mode::engine_detail {

// Turns the script's calls into host calls and hands the engine the hooks to drive the rest of the
// run. Tool calls marked parallel wait in a shared queue, which `flush` empties from a promise
// job, when the queue is full, or before any other host effect, so the host sees effects in the
// order the script made them. Timers sit in a list of their own and run only when the caller
// invokes the returned `timer`. `install` must run before the script can see `tools`, since each
// tool function is built from a catalog entry.
const char* const kPrelude = R"JS((function (host, parallelLimit) {
'use strict';
const G = globalThis;
const parse = JSON.parse;
const stringify = JSON.stringify;
const ErrorCtor = Error;
const TypeErrorCtor = TypeError;
const PromiseCtor = Promise;
const then = Promise.prototype.then;
const resolved = Promise.resolve();
const defineProperty = Object.defineProperty;
const freeze = Object.freeze;
const create = Object.create;
const StringCtor = String;
const NumberCtor = Number;
const apply = Reflect.apply;
const invoke = host.invoke, startBatch = host.startBatch, nextBatch = host.nextBatch;
const output = host.output, emitMedia = host.emitMedia, save = host.save, read = host.read;
const now = host.now;

function decode(reply) {
  const r = parse(reply);
  if (r.ok === false) throw new ErrorCtor(r.error);
  try { return parse(r.value); } catch (_) { return r.value; }
}
function settle(call, reply) {
  let value;
  try { value = decode(reply); } catch (e) { call.reject(e); return; }
  call.resolve(value);
}

let queue = [];
function flush() {
  if (queue.length === 0) return;
  const calls = queue;
  queue = [];
  if (calls.length === 1) { settle(calls[0], invoke(calls[0].name, calls[0].args)); return; }
  const batch = [];
  for (let i = 0; i < calls.length; i++) batch[i] = { name: calls[i].name, arguments: calls[i].args };
  const status = startBatch(stringify(batch));
  if (status !== '') {
    for (let i = 0; i < calls.length; i++) calls[i].reject(new ErrorCtor(status));
    return;
  }
  for (let i = 0; i < calls.length; i++) settle(calls[i], nextBatch());
}
function scheduleFlush() { apply(then, resolved, [flush]); }

function print(text, yieldFlag) {
  flush();
  const r = output(text, yieldFlag);
  if (r !== '') throw new ErrorCtor(r);
}
function media(kind, value) {
  flush();
  const encoded = stringify(value);
  if (encoded === undefined) throw new TypeErrorCtor('Expected media content');
  const r = emitMedia(kind, encoded);
  if (r !== '') throw new ErrorCtor(r);
}
function textForm(value) {
  if (typeof value === 'string') return value;
  const encoded = stringify(value);
  return encoded === undefined ? '' : encoded;
}

function makeTool(name, parallel) {
  return async function (args) {
    if (args === undefined) args = {};
    const encoded = stringify(args);
    if (encoded === undefined) throw new TypeErrorCtor('Expected JSON tool arguments');
    if (!parallel) {
      flush();
      return decode(invoke(name, encoded));
    }
    return new PromiseCtor(function (resolve, reject) {
      if (queue.length >= parallelLimit) flush();
      if (queue.length === 0) scheduleFlush();
      queue[queue.length] = { name: name, args: encoded, resolve: resolve, reject: reject };
    });
  };
}

const earlyExit = freeze({});
let timersUsed = 0;
let nextTimerId = 1;
let timers = [];

function setTimeoutImpl(fn, delay) {
  if (typeof fn !== 'function') throw new TypeErrorCtor('Timer callback must be a function');
  if (timersUsed >= 200) throw new ErrorCtor('Code Mode timer limit exceeded');
  timersUsed++;
  const id = nextTimerId++;
  let ms = delay === undefined ? 0 : NumberCtor(delay);
  if (!(ms > 0)) ms = 0;
  if (ms > 60000) ms = 60000;
  const args = [];
  for (let i = 2; i < arguments.length; i++) args[args.length] = arguments[i];
  timers[timers.length] = { id: id, due: now() + ms, fn: fn, args: args };
  return id;
}
function clearTimeoutImpl(id) {
  const kept = [];
  for (let i = 0; i < timers.length; i++) if (timers[i].id !== id) kept[kept.length] = timers[i];
  timers = kept;
}
function timer() {
  if (timers.length === 0) return -1;
  let best = 0;
  for (let i = 1; i < timers.length; i++) if (timers[i].due < timers[best].due) best = i;
  const t = timers[best];
  const wait = t.due - now();
  if (wait > 0) return wait;
  const kept = [];
  for (let i = 0; i < timers.length; i++) if (i !== best) kept[kept.length] = timers[i];
  timers = kept;
  apply(t.fn, undefined, t.args);
  return 0;
}

function global(name, value) { defineProperty(G, name, { value: value }); }
global('text', function text(value) { print(textForm(value) + '\n', false); });
global('notify', function notify(value) { print(textForm(value) + '\n', true); });
global('yield_control', function yield_control() { print('', true); });
global('image', function image(value) { media('image', value); });
global('generatedImage', function generatedImage(value) { media('generatedImage', value); });
global('audio', function audio(value) { media('audio', value); });
global('exit', function exit() { flush(); throw earlyExit; });
global('store', function store(key, value) {
  flush();
  const encoded = stringify(value);
  if (encoded === undefined) throw new TypeErrorCtor('store requires a JSON value');
  const r = save(StringCtor(key), encoded);
  if (r !== '') throw new ErrorCtor(r);
});
global('load', function load(key) {
  flush();
  const r = parse(read(StringCtor(key)));
  if (r.Err !== undefined) throw new ErrorCtor(r.Err);
  if (typeof r.Ok === 'string' && r.Ok !== '') return parse(r.Ok);
  return undefined;
});
global('setTimeout', setTimeoutImpl);
global('clearTimeout', clearTimeoutImpl);
global('Atomics', undefined);
global('SharedArrayBuffer', undefined);

function install(catalog) {
  const tools = create(null);
  const summaries = [];
  for (let i = 0; i < catalog.length; i++) {
    const entry = catalog[i];
    const name = StringCtor(entry.name);
    const parallel = entry.parallelRead === true;
    const description = typeof entry.description === 'string' ? entry.description : '';
    defineProperty(tools, name, { value: makeTool(name, parallel), enumerable: true });
    summaries[i] = freeze({ name: name, parallelRead: parallel, description: description });
  }
  defineProperty(tools, 'tool_search', { value: makeTool('tool_search', true), enumerable: true });
  defineProperty(tools, 'tool_describe', { value: makeTool('tool_describe', true), enumerable: true });
  freeze(tools);
  global('tools', tools);
  global('ALL_TOOLS', freeze(summaries));
}

return { earlyExit: earlyExit, flush: flush, timer: timer, stringify: stringify, install: install };
}))JS";

}  // namespace tovira_app_server::code_mode::engine_detail
