import { act } from "preact/test-utils";
import type { PluginField } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const uuid = "260c1267-f7d9-593c-b6bf-b29260fbb4d4";
const fields: PluginField[] = [
  { key: "address", type: "string", description: "邮箱地址", required: true, secret: false, isSet: true, value: "bob@example.org" },
  { key: "password", type: "string", description: "授权码", required: true, secret: true, isSet: true },
  { key: "imap_host", type: "string", description: "收信服务器", required: false, secret: false, isSet: false, value: "" },
];

async function mount(bridge: FakeBridge) {
  bridge.methods["plugin/list"] = () => ({ plugins: [{ uuid, pluginId: "tovira.email", source: "builtin", name: "邮件", enabled: false, missingConfig: [] }] });
  bridge.methods["plugin/config"] = () => ({ fields });
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "mail"));
  await flush();
  return root;
}

const button = (root: Element, text: string) => Array.from(root.querySelectorAll("button")).find((b) => b.textContent === text)!;

describe("mail account", () => {
  it("shows the password only as set and saves just the edited fields", async () => {
    const bridge = new FakeBridge();
    let saved: unknown = null;
    bridge.methods["plugin/saveEmail"] = (p) => { saved = p; return {}; };
    const root = await mount(bridge);
    const password = root.querySelector<HTMLInputElement>("#mail-password")!;
    expect(password.type).toBe("password");
    expect(password.value).toBe("");
    expect(password.placeholder).toBe(T.mailPasswordSet);
    expect(root.querySelector<HTMLInputElement>("#mail-address")!.value).toBe("bob@example.org");
    const host = root.querySelector<HTMLInputElement>("#mail-imap_host")!;
    await act(async () => {
      host.value = "imap.example.org";
      host.dispatchEvent(new Event("input"));
    });
    await act(async () => button(root, T.save).click());
    await flush();
    expect(saved).toEqual({ uuid, changes: { imap_host: "imap.example.org" } });
  });

  it("shows the servers of a passed test and the combined text of a failed one", async () => {
    const bridge = new FakeBridge();
    const root = await mount(bridge);
    bridge.methods["plugin/emailTest"] = () => ({ ok: true, imapHost: "imap.example.org", imapPort: 993, smtpHost: "smtp.example.org", smtpPort: 465 });
    await act(async () => button(root, T.mailTest).click());
    await flush();
    expect(root.querySelector(".mail-probe")!.textContent).toBe(T.mailTestOk("imap.example.org:993", "smtp.example.org:465"));
    const failed = "IMAP：收信服务器拒绝登录，请检查授权码及 IMAP 设置 · SMTP：发信服务器连接或认证失败，请检查授权码及 SMTP 设置";
    bridge.methods["plugin/emailTest"] = () => ({ ok: false, imapHost: "imap.example.org", imapPort: 993, smtpHost: "smtp.example.org", smtpPort: 465, error: failed });
    await act(async () => button(root, T.mailTest).click());
    await flush();
    expect(root.querySelector(".mail-probe[role=alert]")!.textContent).toBe(failed);
  });

  it("fills discovered servers into the form, saved before a test logs in there", async () => {
    const bridge = new FakeBridge();
    let saved: unknown = null;
    bridge.methods["plugin/saveEmail"] = (p) => { saved = p; return {}; };
    const root = await mount(bridge);
    const text = "已自动发现邮件服务器：收信 imap.exmail.qq.com:993 · 发信 smtp.exmail.qq.com:465。请核对并保存为账号设置后再测试连接";
    bridge.methods["plugin/emailTest"] = () => ({ ok: false, discovered: true, imapHost: "imap.exmail.qq.com", imapPort: 993, smtpHost: "smtp.exmail.qq.com", smtpPort: 465, error: text });
    await act(async () => button(root, T.mailTest).click());
    await flush();
    expect(root.querySelector(".mail-probe[role=alert]")!.textContent).toBe(text + T.mailUseDiscovered);
    await act(async () => button(root, T.mailUseDiscovered).click());
    await flush();
    expect(root.querySelector<HTMLInputElement>("#mail-imap_host")!.value).toBe("imap.exmail.qq.com");
    expect(root.querySelector(".mail-probe")).toBeNull();
    // The test reads the saved account: with the servers in the form it saves them first.
    expect(button(root, T.mailSaveAndTest).disabled).toBe(false);
    expect(root.querySelector("#mail-test-hint")!.textContent).toBe(T.mailTestNeedsSave);
    await act(async () => button(root, T.save).click());
    await flush();
    expect(saved).toEqual({ uuid, changes: { imap_host: "imap.exmail.qq.com", imap_port: "993", smtp_host: "smtp.exmail.qq.com", smtp_port: "465" } });
  });
});
