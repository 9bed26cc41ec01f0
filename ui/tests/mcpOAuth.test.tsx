import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { AppContext } from "../src/views/context";
import { MCP_OAUTH_POLL_MS, McpOAuth, type McpOAuthStatus } from "../src/views/McpOAuth";
import { T } from "../src/texts";
import { button, flush } from "./page";
import { FakeBridge, manualFrames } from "./fakeBridge";

const URL_ = "https://mcp.example/mcp";

async function mount(bridge: FakeBridge) {
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(
      <AppContext.Provider value={app}>
        <McpOAuth url={URL_} />
      </AppContext.Provider>,
      root,
    );
  });
  await flush();
  return { app, root };
}

async function wait(ms: number) {
  await act(async () => void (await new Promise((r) => setTimeout(r, ms))));
  await flush();
}

function buttons(root: Element) {
  return Array.from(root.querySelectorAll("button")).map((b) => b.textContent?.trim());
}
describe("MCP OAuth sign-in", () => {
  it("waits for the browser, follows the status and signs out", async () => {
    const bridge = new FakeBridge();
    let status: McpOAuthStatus = { state: "needs_login", error: null, expiresAt: null };
    bridge.methods["mcp/oauth/status"] = () => status;
    bridge.methods["mcp/oauth/login"] = () => {
      status = { state: "authorizing", error: null, expiresAt: null };
      return { state: "authorizing" };
    };
    bridge.methods["mcp/oauth/logout"] = () => {
      status = { state: "needs_login", error: null, expiresAt: null };
      return { disconnected: true };
    };
    const { root } = await mount(bridge);
    expect(root.textContent).toContain(T.mcpOAuthNeedsLogin);
    expect(buttons(root)).toEqual([T.mcpOAuthSignIn]);

    await act(async () => button(root, T.mcpOAuthSignIn).click());
    await flush();
    expect(bridge.rpcCalls("mcp/oauth/login")[0]?.params).toEqual({ url: URL_ });
    expect(root.textContent).toContain(T.mcpOAuthWaiting);
    expect(button(root, T.mcpOAuthSignIn).disabled).toBe(true);

    // The browser comes back; the next look at the status shows it.
    status = { state: "connected", error: null, expiresAt: 1_900_000_000 };
    await wait(MCP_OAUTH_POLL_MS + 100);
    expect(root.textContent).toContain(T.mcpOAuthConnected);
    expect(buttons(root)).toEqual([T.mcpOAuthSignOut]);
    const polls = bridge.rpcCalls("mcp/oauth/status").length;
    await wait(MCP_OAUTH_POLL_MS + 100);
    expect(bridge.rpcCalls("mcp/oauth/status").length).toBe(polls);

    await act(async () => button(root, T.mcpOAuthSignOut).click());
    await flush();
    expect(bridge.rpcCalls("mcp/oauth/logout")[0]?.params).toEqual({ url: URL_ });
    expect(root.textContent).toContain(T.mcpOAuthNeedsLogin);
  });

  it("shows why a sign-in failed and offers it again", async () => {
    const bridge = new FakeBridge();
    bridge.methods["mcp/oauth/status"] = () => ({ state: "needs_login", error: "用户取消了 MCP OAuth 授权", expiresAt: null });
    bridge.methods["mcp/oauth/login"] = () => {
      throw new Error("无法打开浏览器进行 MCP 授权");
    };
    const { root } = await mount(bridge);
    expect(root.querySelector("[role=alert]")?.textContent).toBe("用户取消了 MCP OAuth 授权");
    await act(async () => button(root, T.mcpOAuthSignIn).click());
    await flush();
    expect(root.querySelector("[role=alert]")?.textContent).toBe("无法打开浏览器进行 MCP 授权");
    expect(button(root, T.mcpOAuthSignIn).disabled).toBe(false);
  });

  it("offers a new sign-in for an expired one", async () => {
    const bridge = new FakeBridge();
    bridge.methods["mcp/oauth/status"] = () => ({ state: "expired", error: null, expiresAt: 5 });
    const { root } = await mount(bridge);
    expect(buttons(root)).toEqual([T.mcpOAuthSignInAgain, T.mcpOAuthSignOut]);
  });
});
