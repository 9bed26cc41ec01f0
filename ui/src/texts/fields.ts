// The names and help of the settings the built-in plugins ask for: the mail account's fields
// and the chat channels' connection settings, keyed as the server keys them; and the five
// channels' names and what each does. A key the tables do not know is shown as the server
// describes it. Also what the page says of a form field that does not hold what it asks for.

/** A setting's name and its one line of help. */
export type FieldText = [name: string, help: string];

export const zh = {
  mailFields: {
    address: ["邮箱地址", "用来收发邮件的地址"],
    password: ["授权码 / 应用密码", "多数邮箱不能用登录密码：请在邮箱设置里生成授权码。只保存在本机。"],
    name: ["发件人名字", "收件人看到的名字；留空只显示地址"],
    username: ["登录名", "留空则用邮箱地址登录"],
    imap_host: ["收信（IMAP）服务器", "留空则按邮箱地址自动识别"],
    imap_port: ["收信端口", "留空为 993"],
    smtp_host: ["发信（SMTP）服务器", "留空则按邮箱地址自动识别"],
    smtp_port: ["发信端口", "留空为 465"],
  } as Record<string, FieldText>,
  channelNames: {
    "tovira.dingtalk": ["钉钉", "通过 Stream 模式收发钉钉机器人的文本消息。需要钉钉开放平台上一个企业内部应用的机器人。"],
    "tovira.feishu": ["飞书", "通过长连接收发飞书自建应用机器人的文本消息。需要飞书开放平台上一个启用了机器人能力的自建应用。"],
    "tovira.telegram": ["Telegram", "通过 Bot API 长轮询收发 Telegram 机器人的文本消息。在 Telegram 里向 @BotFather 创建机器人即可得到 Token。"],
    "tovira.wechat": ["微信", "通过 iLink 中继接入个人微信：扫码登录后，私聊消息会触发一次助手回答。中继是第三方服务，可用性和账号风险由你自行承担。"],
    "tovira.wecom": ["企业微信", "接入企业微信智能机器人：群聊或单聊里的消息会触发一次助手回答，回复以流式返回。"],
  } as Record<string, FieldText>,
  channelFields: {
    "tovira.dingtalk": {
      client_id: ["Client ID（AppKey）", "钉钉开放平台中应用的 Client ID"],
      client_secret: ["Client Secret（AppSecret）", "同一页面上的 Client Secret；只保存在本机"],
    },
    "tovira.feishu": {
      app_id: ["App ID", "飞书开放平台中应用凭证里的 App ID"],
      app_secret: ["App Secret", "同一页面上的 App Secret；只保存在本机"],
    },
    "tovira.telegram": {
      bot_token: ["机器人 Token", "@BotFather 给出的 Token，形如 123456:ABC…；只保存在本机"],
    },
    "tovira.wechat": {
      bot_token: ["登录凭据", "扫码登录后自动填入；只保存在本机"],
      ilink_bot_id: ["机器人 ID", "扫码登录后自动填入"],
      base_url: ["中继地址", "留空使用默认中继"],
      ilink_user_id: ["微信用户 ID", "扫码登录后自动填入"],
    },
    "tovira.wecom": {
      bot_id: ["机器人 ID（bot_id）", "企业微信智能机器人的 bot_id"],
      bot_secret: ["机器人密钥", "智能机器人的 Secret；只保存在本机"],
    },
  } as Record<string, Record<string, FieldText>>,
  // The page's own check of a form's fields, naming the field.
  fieldMissing: (name: string) => `请填写“${name}”`,
  fieldUrl: (name: string) => `“${name}”需要一个完整的地址，例如 https://example.com/v1`,
  fieldNumber: (name: string) => `“${name}”需要一个数字`,
  fieldAtLeast: (name: string, min: string) => `“${name}”不能小于 ${min}`,
  fieldAtMost: (name: string, max: string) => `“${name}”不能大于 ${max}`,
  fieldInvalid: (name: string) => `请检查“${name}”`,
};

export const en: typeof zh = {
  mailFields: {
    address: ["E-mail address", "The address mail is read and sent with"],
    password: ["App password", "Most mailboxes refuse the sign-in password here: create an app password in the mailbox's settings. Kept on this machine only."],
    name: ["Sender name", "The name recipients see; empty shows only the address"],
    username: ["Sign-in name", "Empty signs in with the e-mail address"],
    imap_host: ["Incoming (IMAP) server", "Empty finds it from the e-mail address"],
    imap_port: ["Incoming port", "Empty means 993"],
    smtp_host: ["Outgoing (SMTP) server", "Empty finds it from the e-mail address"],
    smtp_port: ["Outgoing port", "Empty means 465"],
  },
  channelNames: {
    "tovira.dingtalk": ["DingTalk", "Sends and receives a DingTalk bot's text messages in Stream mode. Needs a bot of an internal app on the DingTalk developer platform."],
    "tovira.feishu": ["Feishu (Lark)", "Sends and receives the text messages of a Feishu custom app's bot over a long connection. Needs a custom app with the bot feature on the Feishu developer platform."],
    "tovira.telegram": ["Telegram", "Sends and receives a Telegram bot's text messages by long polling the Bot API. Create the bot with @BotFather in Telegram to get its token."],
    "tovira.wechat": ["WeChat", "Connects a personal WeChat account through the iLink relay: after signing in with the QR code, each private message gets one answer. The relay is a third-party service; its availability and the account's risk are yours."],
    "tovira.wecom": ["WeCom", "Connects a WeCom smart bot: each message in a group or private chat gets one answer, streamed back as it is written."],
  },
  channelFields: {
    "tovira.dingtalk": {
      client_id: ["Client ID (AppKey)", "The app's Client ID on the DingTalk developer platform"],
      client_secret: ["Client Secret (AppSecret)", "The Client Secret on the same page; kept on this machine only"],
    },
    "tovira.feishu": {
      app_id: ["App ID", "The App ID among the app's credentials on the Feishu developer platform"],
      app_secret: ["App Secret", "The App Secret on the same page; kept on this machine only"],
    },
    "tovira.telegram": {
      bot_token: ["Bot token", "The token @BotFather gave, like 123456:ABC…; kept on this machine only"],
    },
    "tovira.wechat": {
      bot_token: ["Sign-in credential", "Filled in by the QR sign-in; kept on this machine only"],
      ilink_bot_id: ["Bot ID", "Filled in by the QR sign-in"],
      base_url: ["Relay address", "Empty uses the default relay"],
      ilink_user_id: ["WeChat user ID", "Filled in by the QR sign-in"],
    },
    "tovira.wecom": {
      bot_id: ["Bot ID (bot_id)", "The bot_id of the WeCom smart bot"],
      bot_secret: ["Bot secret", "The smart bot's secret; kept on this machine only"],
    },
  },
  fieldMissing: (name: string) => `Fill in ${name}`,
  fieldUrl: (name: string) => `${name} needs a full address, such as https://example.com/v1`,
  fieldNumber: (name: string) => `${name} needs a number`,
  fieldAtLeast: (name: string, min: string) => `${name} cannot be less than ${min}`,
  fieldAtMost: (name: string, max: string) => `${name} cannot be more than ${max}`,
  fieldInvalid: (name: string) => `Check ${name}`,
};
