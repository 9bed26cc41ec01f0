(function (request) {
  "use strict";
  const CONTROLS = "a[href], button, input:not([type=hidden]), select, textarea, summary, " +
    "[contenteditable]:not([contenteditable=false]), [role=button], [role=link], [role=checkbox], " +
    "[role=radio], [role=switch], [role=tab]";
  const STALE = "页面或元素已变化，请重新取得页面快照";
  const UNUSABLE = "原来的元素目前不可操作，请重新取得页面快照";
  const SLOT = Symbol.for("tovira.browser.controls");
  const doc = document;

  const clean = (value, cap) => String(value == null ? "" : value).replace(/\s+/g, " ").trim().slice(0, cap || 160);
  const fail = (error) => ({ error });
  const ok = () => ({ ok: true });
  const forget = () => { try { delete doc[SLOT]; } catch (e) { doc[SLOT] = undefined; } };

  function labelOf(el) {
    const aria = clean(el.getAttribute && el.getAttribute("aria-label"));
    if (aria) return aria;
    if (el.labels && el.labels.length) {
      const joined = clean(Array.from(el.labels).map((l) => l.innerText || l.textContent || "").join(" "));
      if (joined) return joined;
    }
    const inner = clean(el.innerText);
    if (inner) return inner;
    const title = clean(el.getAttribute && el.getAttribute("title"));
    if (title) return title;
    return clean(el.getAttribute && el.getAttribute("placeholder"));
  }

  function kindOf(el) {
    if (el.tagName === "INPUT") return "input/" + clean((el.type || "text").toLowerCase(), 40);
    return clean(el.getAttribute("role") || el.tagName.toLowerCase(), 40);
  }

  function signature(el) {
    const form = el.form || null;
    return JSON.stringify([
      clean(el.getAttribute("role") || el.tagName.toLowerCase(), 40), labelOf(el), el.name || "", el.type || "",
      el.href || "", el.getAttribute("target") || "", el.getAttribute("download"), el.getAttribute("formaction"),
      form ? form.action : null, form ? form.method : null, form ? form.target : null, !!el.readOnly,
      el.getAttribute("contenteditable"),
    ]);
  }

  function usable(el) {
    if (!el || !el.isConnected) return false;
    try { if (el.matches(":disabled")) return false; } catch (e) { /* not a form control */ }
    if (el.closest("[inert], [aria-hidden=true], [aria-disabled=true]")) return false;
    if (!el.getClientRects().length) return false;
    const style = getComputedStyle(el);
    if (style.visibility !== "visible" || style.pointerEvents === "none") return false;
    if (typeof el.checkVisibility === "function" && !el.checkVisibility()) return false;
    return true;
  }

  function webProtocol(href) {
    try {
      const u = new URL(href, location.href);
      return u.protocol === "http:" || u.protocol === "https:" ? u : null;
    } catch (e) {
      return null;
    }
  }

  function submittable(form) {
    if (!form) return false;
    const target = (form.getAttribute("target") || "").toLowerCase();
    if (target && target !== "_self") return false;
    return !!webProtocol(form.getAttribute("action") || location.href);
  }

  function submitForm(form) {
    const button = Array.from(form.elements).find((c) => c.type === "submit" && !c.disabled) || null;
    if (button && (button.hasAttribute("formaction") || button.hasAttribute("formtarget")))
      return fail("提交按钮有独立的表单地址或目标窗口，请核对后点击按钮");
    HTMLFormElement.prototype.requestSubmit.call(form, button);
    return ok();
  }

  function pageResult(root, withControls) {
    const text = root ? String(root.innerText || "").trim().slice(0, 12000) : "";
    return { title: String(doc.title || "").slice(0, 250), url: location.href, text, controls: [] };
  }

  function snapshot() {
    const result = pageResult(doc.body, true);
    const first = Number(request.first) || 0;
    const limit = Math.max(0, Number(request.limit) || 0);
    const onScreen = [];
    const offScreen = [];
    const width = innerWidth;
    const height = innerHeight;
    for (const el of doc.querySelectorAll(CONTROLS)) {
      if (!usable(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.bottom > 0 && r.top < height && r.right > 0 && r.left < width) {
        onScreen.push(el);
        if (onScreen.length >= limit) break;
      } else if (offScreen.length < limit) {
        offScreen.push(el);
      }
    }
    const listed = onScreen.concat(offScreen).slice(0, limit);
    const references = new Map();
    listed.forEach((el, position) => {
      const index = first + position;
      references.set(index, { element: el, signature: signature(el) });
      const item = { index, kind: kindOf(el), label: clean(labelOf(el), 100) };
      if (el.tagName === "SELECT") {
        item.options = Array.from(el.options).slice(0, 5).map((o) => clean(o.label || o.text, 40));
        const chosen = Array.from(el.options).find((o) => o.selected);
        item.selected = chosen ? clean(chosen.label || chosen.text, 40) : "";
      }
      result.controls.push(item);
    });
    doc[SLOT] = { url: location.href, references };
    return result;
  }

  function extract() {
    return pageResult(doc.querySelector("main, [role=main], article") || doc.body, false);
  }

  function hiddenCandidate(el) {
    if (!el || !el.getClientRects().length) return true;
    if (el.closest("[aria-hidden=true], [hidden]")) return true;
    if (getComputedStyle(el).visibility !== "visible") return true;
    if (typeof el.checkVisibility === "function" && !el.checkVisibility()) return true;
    return false;
  }

  function check(validateOnly) {
    const match = request.match;
    if (match === "url_contains") {
      if (validateOnly) return ok();
      const value = String(request.value || "");
      return location.href.includes(value) ? { match: location.href.slice(0, 500) } : {};
    }
    let candidates;
    const selector = request.selector;
    if (selector == null || selector === "") {
      candidates = [doc.body];
    } else {
      try {
        candidates = Array.from(doc.querySelectorAll(selector));
      } catch (e) {
        return fail("CSS 选择器无效");
      }
    }
    if (validateOnly) return ok();
    for (const el of candidates) {
      if (hiddenCandidate(el)) continue;
      if (match === "text_contains") {
        const haystack = clean(el.innerText || el.textContent || "", 250000);
        const needle = clean(request.value, 500);
        const at = haystack.indexOf(needle);
        if (at >= 0) {
          const end = at + String(request.value || "").length;
          return { match: haystack.slice(Math.max(0, at - 30), end + 30) };
        }
        continue;
      }
      if (match === "visible" || (match === "enabled" && usable(el))) {
        return { match: labelOf(el) || clean(el.textContent) || String(selector || "") };
      }
    }
    return {};
  }

  function tabStops() {
    const stops = Array.from(doc.querySelectorAll(CONTROLS + ", [tabindex]")).filter((el) => el.tabIndex >= 0 && usable(el));
    return stops
      .map((el, order) => ({ el, order }))
      .sort((a, b) => {
        const ta = a.el.tabIndex === 0 ? Infinity : a.el.tabIndex;
        const tb = b.el.tabIndex === 0 ? Infinity : b.el.tabIndex;
        return ta === tb ? a.order - b.order : ta - tb;
      })
      .map((entry) => entry.el);
  }

  function key() {
    const name = String(request.key || "");
    const shift = name === "Shift+Tab";
    const keyValue = shift ? "Tab" : name === "Space" ? " " : name;
    const target = doc.activeElement && doc.activeElement !== doc.documentElement ? doc.activeElement : doc.body;
    forget();
    const init = { key: keyValue, bubbles: true, cancelable: true, composed: true, shiftKey: shift };
    const proceed = target.dispatchEvent(new KeyboardEvent("keydown", init));
    if (proceed && target.isConnected) {
      const editable = target.matches("input, textarea, select, [contenteditable=true]");
      if (keyValue === "Tab") {
        const stops = tabStops();
        const at = stops.indexOf(target);
        const next = at < 0 ? (shift ? stops[stops.length - 1] : stops[0]) : stops[at + (shift ? -1 : 1)];
        if (next) next.focus();
      } else if (keyValue === "Enter" || keyValue === " ") {
        const button = "button, [role=button], input[type=button], input[type=submit], summary";
        const toggle = "input[type=checkbox], input[type=radio], [role=checkbox], [role=radio]";
        if (usable(target) && (target.matches(button) || (keyValue === " " && target.matches(toggle)) ||
            (keyValue === "Enter" && target.matches("a[href]") && webProtocol(target.href)))) {
          target.click();
        } else if (keyValue === "Enter" && target.tagName === "INPUT" && target.type !== "file" && submittable(target.form)) {
          const submitted = submitForm(target.form);
          if (submitted.error) return submitted;
        } else if (keyValue === " " && !target.matches("input, textarea, [contenteditable=true]")) {
          scrollBy({ top: Math.max(0, innerHeight - 40), behavior: "instant" });
        }
      } else if (keyValue === "Escape") {
        const dialogs = doc.querySelectorAll("dialog[open]");
        const dialog = dialogs[dialogs.length - 1];
        if (dialog && dialog.dispatchEvent(new Event("cancel", { cancelable: true }))) dialog.close();
      } else if (editable && keyValue !== "PageUp" && keyValue !== "PageDown") {
        const caret = ["ArrowLeft", "ArrowRight", "Home", "End"];
        if (typeof target.selectionStart === "number" && caret.includes(keyValue)) {
          const length = String(target.value || "").length;
          let at = target.selectionStart;
          if (keyValue === "Home") at = 0;
          else if (keyValue === "End") at = length;
          else if (keyValue === "ArrowLeft") at = Math.max(0, at - 1);
          else at = Math.min(length, target.selectionEnd + 1);
          target.setSelectionRange(at, at);
        }
      } else {
        const page = innerHeight;
        const moves = { Home: -Infinity, End: Infinity, ArrowUp: -40, ArrowDown: 40, PageUp: -page, PageDown: page };
        if (keyValue === "Home") scrollTo({ top: 0, behavior: "instant" });
        else if (keyValue === "End") scrollTo({ top: doc.documentElement.scrollHeight, behavior: "instant" });
        else if (keyValue in moves) scrollBy({ top: moves[keyValue], behavior: "instant" });
      }
    }
    const after = doc.activeElement && doc.activeElement !== doc.documentElement ? doc.activeElement : target;
    after.dispatchEvent(new KeyboardEvent("keyup", init));
    return ok();
  }

  function lookup() {
    const record = doc[SLOT];
    if (!record || record.url !== location.href) return null;
    const entry = record.references.get(Number(request.index));
    if (!entry || !entry.element.isConnected || !entry.element.matches(CONTROLS)) return null;
    if (signature(entry.element) !== entry.signature) return null;
    return entry.element;
  }

  function linkOf(el) {
    const link = el.closest("a[href]");
    if (!link) return null;
    const u = webProtocol(link.href);
    if (!u || u.username || u.password) return null;
    u.hash = "";
    return { link, address: u.href };
  }

  function click(el) {
    const keep = request.keepSnapshot === true;
    if (keep && (el.closest("a[href]") || (el.form && el.type === "submit")))
      return fail("打开链接或提交表单的点击必须放在批量操作的最后一步");
    if (el.tagName === "INPUT" && el.type === "file") return fail("请选择网页中的文件，浏览器工具无法代选本机文件");
    if (el.hasAttribute("download")) return fail("此链接用于下载文件，请用 browser_download");
    const target = (el.getAttribute("target") || "").toLowerCase();
    if (target && target !== "_self" && target !== "_parent" && target !== "_top") {
      const u = el.href ? webProtocol(el.href) : null;
      if (u && !u.username && !u.password) return fail("此链接会打开新窗口，请直接打开：" + u.href.slice(0, 2048));
      return fail("此链接会打开新窗口");
    }
    if (el.href !== undefined && el.hasAttribute("href") && !webProtocol(el.href)) return fail("此链接无法在浏览器中打开");
    if (!keep) forget();
    el.click();
    return ok();
  }

  function select(el) {
    if (el.tagName !== "SELECT") return fail("此元素不是下拉框");
    const available = Array.from(el.options).filter((o) => !o.disabled && !o.closest("optgroup:disabled"));
    const value = String(request.value);
    let found = available.filter((o) => o.value === value);
    if (!found.length) found = available.filter((o) => clean(o.label || o.text, 2048) === value.trim());
    if (found.length !== 1) return fail("找不到唯一可选的下拉选项");
    if (request.keepSnapshot !== true) forget();
    found[0].selected = true;
    el.dispatchEvent(new Event("input", { bubbles: true, composed: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    return ok();
  }

  function type(el) {
    const textual = ["text", "email", "password", "search", "tel", "url", "number"];
    const isInput = el.tagName === "INPUT" && textual.includes((el.type || "text").toLowerCase());
    const isArea = el.tagName === "TEXTAREA";
    if ((!isInput && !isArea && !el.isContentEditable) || el.readOnly) return fail("此元素不能输入文字");
    let form = null;
    if (request.submit === true) {
      form = el.form || null;
      if (!submittable(form)) return fail("此输入框没有可在当前网页提交的表单");
    }
    if (request.keepSnapshot !== true) forget();
    el.focus();
    const text = String(request.text == null ? "" : request.text);
    if (isInput || isArea) {
      const proto = isInput ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value").set.call(el, text);
    } else {
      el.textContent = text;
    }
    el.dispatchEvent(new InputEvent("input", { bubbles: true, composed: true, inputType: "insertReplacementText" }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    if (request.submit === true) {
      if (!form.isConnected || el.form !== form || !submittable(form)) return fail("表单已变化，文字已填写，请核对后再提交");
      return submitForm(form);
    }
    return ok();
  }

  const kind = request.kind;
  if (kind === "check" || kind === "validate") return check(kind === "validate");
  if (kind === "scroll_by") {
    scrollBy({ top: Number(request.dy) || 0, behavior: "instant" });
    forget();
    return ok();
  }
  if (kind === "key") return key();
  if (kind === "snapshot") return snapshot();
  if (kind === "extract") return extract();

  const el = lookup();
  if (!el) return fail(STALE);
  if (kind === "ready") return usable(el) ? { match: "ready" } : {};
  if (!usable(el)) return fail(UNUSABLE);
  if (kind === "scroll") {
    el.scrollIntoView({ block: "center", inline: "nearest", behavior: "instant" });
    return ok();
  }
  if (kind === "click") return click(el);
  if (kind === "download_link" || kind === "download_start") {
    const found = linkOf(el);
    if (!found) return fail("只能下载快照中可直接打开的 HTTP(S) 文件链接");
    if (kind === "download_link") return { url: found.address };
    if (request.url !== found.address) return fail("下载链接已变化，请重新取得页面快照");
    const frame = doc.createElement("iframe");
    frame.name = String(request.frame || "");
    frame.style.display = "none";
    doc.body.appendChild(frame);
    const hidden = doc.createElement("a");
    hidden.href = found.address;
    hidden.setAttribute("download", found.link.getAttribute("download") || "");
    hidden.target = frame.name;
    hidden.style.display = "none";
    doc.body.appendChild(hidden);
    hidden.click();
    hidden.remove();
    return ok();
  }
  if (kind === "select") return select(el);
  if (kind === "type") return type(el);
  return fail("不支持此浏览器操作");
})
