// The causes the page gives the model service's failures, each with the way to its settings.
import { explain } from "../src/state/errors";
import { T, followLanguageSetting } from "../src/texts";

const service = { name: "本地", baseUrl: "http://127.0.0.1:8080/v1" };
const where = () => T.serviceAt(service.name, service.baseUrl);

describe("failures explained", () => {
  it.each([
    ["模型服务返回 HTTP 401", () => T.chatKeyRefused(401, where())],
    ["模型服务返回 HTTP 403", () => T.chatKeyRefused(403, where())],
    ["模型服务返回 HTTP 404", () => T.chatNotFound(where())],
    ["模型服务返回 HTTP 429", () => T.chatRateLimited(where())],
    ["模型服务返回 HTTP 503", () => T.chatServiceFailing(503, where())],
    ["模型服务需要 HTTPS 地址", () => T.httpNeedsLocalType],
    ["模型服务地址使用明文 HTTP，Key 只会发送到本机（本地模型服务也可用私有 IP）；请改用 HTTPS 地址", () => T.httpNeedsLocalType],
  ])("%s", (text, cause) => {
    for (const lang of ["zh-CN", "en"]) {
      followLanguageSetting(lang);
      const e = explain(text, service);
      expect(e.cause).toBe(cause());
      expect(e.action).toBe("providers");
    }
    followLanguageSetting("zh-CN");
  });

  it("keeps the server's text, in English where the page knows it", () => {
    followLanguageSetting("en");
    expect(explain("模型服务返回 HTTP 401", service).text).toBe("The model service answered HTTP 401");
    expect(explain("某个陌生的失败", service)).toEqual({ text: "某个陌生的失败" });
    followLanguageSetting("zh-CN");
    expect(explain("模型服务返回 HTTP 401", service).text).toBe("模型服务返回 HTTP 401");
  });
});
