// Entry of the packaged page.
import "./locale";
import "uplot/dist/uPlot.min.css";
import "./styles.css";
import { render } from "preact";
import { AgentClient } from "./bridge/client";
import { shellTransport } from "./bridge/transport";
import { AppState } from "./state/app";
import { App } from "./views/App";

const client = new AgentClient(shellTransport());
const app = new AppState(client);
(window as unknown as { __toviraApp?: AppState }).__toviraApp = app;
render(<App app={app} />, document.getElementById("app")!);
void app.init();

// Warm the Markdown and highlighting paths while the person looks at the window, so the
// first opened conversation does not pay for their first run.
setTimeout(() => {
  void import("./markdown/render").then((m) => m.renderMarkdown("**x** [a](https://a.b)\n\n```js\nconst a = 1;\n```\n\n| a |\n|---|\n| b |"));
}, 400);
