// The requests the views make of the agent server that are not application state: each
// settings page, panel and card asks through here and keeps its own answer locally. The
// views never name a wire method; what a request is called and how it is sent is this
// module's, as the state's own requests are app.ts's.
import type { AgentClient } from "../bridge/client";
import type { ParamsOf, PluginEntry, ResultOf } from "../bridge/protocol";
import { readPluginList } from "./pluginEntries";

export class Requests {
  constructor(private readonly client: AgentClient) {}

  // The session's changes and files (the side panels, the cards, the attachment list).
  changesList(params: ParamsOf<"changes/list">): Promise<ResultOf<"changes/list">> {
    return this.client.rpc("changes/list", params);
  }
  changesUndo(params: ParamsOf<"changes/undo">): Promise<ResultOf<"changes/undo">> {
    return this.client.rpc("changes/undo", params);
  }
  filesBrowse(params: ParamsOf<"files/browse">): Promise<ResultOf<"files/browse">> {
    return this.client.rpc("files/browse", params);
  }
  filesListAttachments(params: ParamsOf<"files/listAttachments">): Promise<ResultOf<"files/listAttachments">> {
    return this.client.rpc("files/listAttachments", params);
  }
  filesMedia(params: ParamsOf<"files/media">): Promise<ResultOf<"files/media">> {
    return this.client.rpc("files/media", params);
  }
  filesPreview(params: ParamsOf<"files/preview">): Promise<ResultOf<"files/preview">> {
    return this.client.rpc("files/preview", params);
  }

  // The MCP servers and their sign-ins.
  mcpOauthLogin(params: ParamsOf<"mcp/oauth/login">): Promise<ResultOf<"mcp/oauth/login">> {
    return this.client.rpc("mcp/oauth/login", params);
  }
  mcpOauthLogout(params: ParamsOf<"mcp/oauth/logout">): Promise<ResultOf<"mcp/oauth/logout">> {
    return this.client.rpc("mcp/oauth/logout", params);
  }
  mcpOauthStatus(params: ParamsOf<"mcp/oauth/status">): Promise<ResultOf<"mcp/oauth/status">> {
    return this.client.rpc("mcp/oauth/status", params);
  }
  mcpProbe(params: ParamsOf<"mcp/probe">): Promise<ResultOf<"mcp/probe">> {
    return this.client.rpc("mcp/probe", params);
  }
  mcpRead(params: ParamsOf<"mcp/read">): Promise<ResultOf<"mcp/read">> {
    return this.client.rpc("mcp/read", params);
  }
  mcpWrite(params: ParamsOf<"mcp/write">): Promise<ResultOf<"mcp/write">> {
    return this.client.rpc("mcp/write", params);
  }

  // The chat channels: connections, the chats seen on them and the workers' states.
  channelStatus(params: ParamsOf<"channel/status">): Promise<ResultOf<"channel/status">> {
    return this.client.rpc("channel/status", params);
  }
  channelBindings(params: ParamsOf<"channel/bindings">): Promise<ResultOf<"channel/bindings">> {
    return this.client.rpc("channel/bindings", params);
  }
  channelAuthorize(params: ParamsOf<"channel/authorize">): Promise<ResultOf<"channel/authorize">> {
    return this.client.rpc("channel/authorize", params);
  }
  channelRevoke(params: ParamsOf<"channel/revoke">): Promise<ResultOf<"channel/revoke">> {
    return this.client.rpc("channel/revoke", params);
  }
  channelConnectionCreate(params: ParamsOf<"channel/connectionCreate">): Promise<ResultOf<"channel/connectionCreate">> {
    return this.client.rpc("channel/connectionCreate", params);
  }
  channelConnectionRename(params: ParamsOf<"channel/connectionRename">): Promise<ResultOf<"channel/connectionRename">> {
    return this.client.rpc("channel/connectionRename", params);
  }
  // The WeChat QR sign-in: a code to scan, then its scan status until confirmed or expired.
  wechatLoginStart(params: ParamsOf<"wechat/loginStart">): Promise<ResultOf<"wechat/loginStart">> {
    return this.client.rpc("wechat/loginStart", params);
  }
  wechatLoginPoll(params: ParamsOf<"wechat/loginPoll">): Promise<ResultOf<"wechat/loginPoll">> {
    return this.client.rpc("wechat/loginPoll", params);
  }
  channelConnectionDelete(params: ParamsOf<"channel/connectionDelete">): Promise<ResultOf<"channel/connectionDelete">> {
    return this.client.rpc("channel/connectionDelete", params);
  }

  // The plugins: the list, their settings and the e-mail plugin.
  pluginConfig(params: ParamsOf<"plugin/config">): Promise<ResultOf<"plugin/config">> {
    return this.client.rpc("plugin/config", params);
  }
  pluginDelete(params: ParamsOf<"plugin/delete">): Promise<ResultOf<"plugin/delete">> {
    return this.client.rpc("plugin/delete", params);
  }
  pluginEmailTest(params: ParamsOf<"plugin/emailTest">): Promise<ResultOf<"plugin/emailTest">> {
    return this.client.rpc("plugin/emailTest", params);
  }
  pluginInstall(params: ParamsOf<"plugin/install">): Promise<ResultOf<"plugin/install">> {
    return this.client.rpc("plugin/install", params);
  }
  pluginList(params: ParamsOf<"plugin/list">): Promise<ResultOf<"plugin/list">> {
    return this.client.rpc("plugin/list", params);
  }
  /**
   * The plugins the server lists, as every view reads them (pluginEntries.ts): a reply without
   * a list lists none, an item that is no plugin is left out, and an entry with members it
   * cannot read is kept, marked damaged, so each view still shows every other plugin.
   */
  async plugins(): Promise<PluginEntry[]> {
    return readPluginList(await this.pluginList({}));
  }
  pluginSaveEmail(params: ParamsOf<"plugin/saveEmail">): Promise<ResultOf<"plugin/saveEmail">> {
    return this.client.rpc("plugin/saveEmail", params);
  }
  pluginSetConfig(params: ParamsOf<"plugin/setConfig">): Promise<ResultOf<"plugin/setConfig">> {
    return this.client.rpc("plugin/setConfig", params);
  }
  pluginToggle(params: ParamsOf<"plugin/toggle">): Promise<ResultOf<"plugin/toggle">> {
    return this.client.rpc("plugin/toggle", params);
  }

  // The model services and their accounts.
  providerList(params: ParamsOf<"provider/list">): Promise<ResultOf<"provider/list">> {
    return this.client.rpc("provider/list", params);
  }
  providerAutoMark(params: ParamsOf<"provider/autoMark">): Promise<ResultOf<"provider/autoMark">> {
    return this.client.rpc("provider/autoMark", params);
  }
  providerChatgptConnect(params: ParamsOf<"provider/chatgpt/connect">): Promise<ResultOf<"provider/chatgpt/connect">> {
    return this.client.rpc("provider/chatgpt/connect", params);
  }
  providerChatgptDisconnect(params: ParamsOf<"provider/chatgpt/disconnect">): Promise<ResultOf<"provider/chatgpt/disconnect">> {
    return this.client.rpc("provider/chatgpt/disconnect", params);
  }
  providerCopilotConnect(params: ParamsOf<"provider/copilot/connect">): Promise<ResultOf<"provider/copilot/connect">> {
    return this.client.rpc("provider/copilot/connect", params);
  }
  providerCreate(params: ParamsOf<"provider/create">): Promise<ResultOf<"provider/create">> {
    return this.client.rpc("provider/create", params);
  }
  providerDelete(params: ParamsOf<"provider/delete">): Promise<ResultOf<"provider/delete">> {
    return this.client.rpc("provider/delete", params);
  }
  providerDiscover(params: ParamsOf<"provider/discover">): Promise<ResultOf<"provider/discover">> {
    return this.client.rpc("provider/discover", params);
  }
  providerModels(params: ParamsOf<"provider/models">): Promise<ResultOf<"provider/models">> {
    return this.client.rpc("provider/models", params);
  }
  providerUpdate(params: ParamsOf<"provider/update">): Promise<ResultOf<"provider/update">> {
    return this.client.rpc("provider/update", params);
  }

  // The scheduled tasks.
  scheduleDelete(params: ParamsOf<"schedule/delete">): Promise<ResultOf<"schedule/delete">> {
    return this.client.rpc("schedule/delete", params);
  }
  scheduleList(params: ParamsOf<"schedule/list">): Promise<ResultOf<"schedule/list">> {
    return this.client.rpc("schedule/list", params);
  }
  scheduleSave(params: ParamsOf<"schedule/save">): Promise<ResultOf<"schedule/save">> {
    return this.client.rpc("schedule/save", params);
  }
  scheduleToggle(params: ParamsOf<"schedule/toggle">): Promise<ResultOf<"schedule/toggle">> {
    return this.client.rpc("schedule/toggle", params);
  }

  // The search engines.
  searchCreate(params: ParamsOf<"search/create">): Promise<ResultOf<"search/create">> {
    return this.client.rpc("search/create", params);
  }
  searchDelete(params: ParamsOf<"search/delete">): Promise<ResultOf<"search/delete">> {
    return this.client.rpc("search/delete", params);
  }
  searchList(params: ParamsOf<"search/list">): Promise<ResultOf<"search/list">> {
    return this.client.rpc("search/list", params);
  }
  searchTest(params: ParamsOf<"search/test">): Promise<ResultOf<"search/test">> {
    return this.client.rpc("search/test", params);
  }
  searchUpdate(params: ParamsOf<"search/update">): Promise<ResultOf<"search/update">> {
    return this.client.rpc("search/update", params);
  }

  // The skills of a session's workspace.
  skillsList(params: ParamsOf<"skills/list">): Promise<ResultOf<"skills/list">> {
    return this.client.rpc("skills/list", params);
  }
  skillsRemove(params: ParamsOf<"skills/remove">): Promise<ResultOf<"skills/remove">> {
    return this.client.rpc("skills/remove", params);
  }
  skillsToggle(params: ParamsOf<"skills/toggle">): Promise<ResultOf<"skills/toggle">> {
    return this.client.rpc("skills/toggle", params);
  }

  // The usage figures.
  usageSummary(params: ParamsOf<"usage/summary">): Promise<ResultOf<"usage/summary">> {
    return this.client.rpc("usage/summary", params);
  }
}
