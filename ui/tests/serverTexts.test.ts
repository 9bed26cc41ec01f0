// The English the page gives the server's fixed texts is keyed by those texts exactly as the
// server's modules write them in their texts headers: every key must be one of those
// constants, so a text changed on the server side cannot leave a stale entry behind.
import { SERVER_ENGLISH, SERVER_PREFIXES, serverLines, serverText } from "../src/texts/server";
import { followLanguageSetting } from "../src/texts";
import { serverConstants as known } from "./serverConstants";

const placeholders = (s: string) => s.split("{}").length - 1;
const CJK = /[\u3400-\u9fff]/;

describe("the server's texts in English", () => {
  it("reads the server's constants", () => {
    // A sanity check of the reader itself: texts the server surely has.
    expect(known.has("模型未配置")).toBe(true);
    expect(known.has("模型服务返回 HTTP {}")).toBe(true);
    expect(known.size).toBeGreaterThan(1000);
  });

  it.each(Object.entries({ ...SERVER_ENGLISH, ...SERVER_PREFIXES }))("%j is a server constant explained in English", (zh, en) => {
    expect(known.has(zh)).toBe(true);
    expect(placeholders(en)).toBe(placeholders(zh));
    expect(CJK.test(en)).toBe(false);
    expect(en.trim()).not.toBe("");
  });

  it("explains exact texts, templates, nested causes and line prefixes, in English only", () => {
    followLanguageSetting("en");
    expect(serverText("模型未配置")).toBe("No model is configured");
    expect(serverText("模型服务返回 HTTP 401")).toBe("The model service answered HTTP 401");
    expect(serverText("保存会话失败：会话不存在")).toBe("Saving the session failed: The session does not exist");
    expect(serverText("运行技能 · demo / run")).toBe("Run skill · demo / run");
    expect(serverText("调用 MCP 工具 · everything/echo")).toBe("Call MCP tool · everything/echo");
    expect(serverText("a text the table does not know")).toBe("a text the table does not know");
    expect(serverText("陌生的服务器文字")).toBe("陌生的服务器文字");
    expect(serverLines("发件人：a@example.com\n收件人：b@example.com\n主题：你好")).toBe("From: a@example.com\nTo: b@example.com\nSubject: 你好");
    followLanguageSetting("zh-CN");
    expect(serverText("模型未配置")).toBe("模型未配置");
    expect(serverLines("发件人：a@example.com")).toBe("发件人：a@example.com");
  });
});
