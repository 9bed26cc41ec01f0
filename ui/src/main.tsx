// Entry of the packaged page.
import "./locale";
import "uplot/dist/uPlot.min.css";
import "./styles.css";
import { render } from "preact";
import { AgentClient } from "./bridge/client";
import { shellTransport } from "./bridge/transport";
import { markdown } from "./markdown/lazy";
import { AppState } from "./state/app";
import { App } from "./views/App";

const client = new AgentClient(shellTransport());
const app = new AppState(client);
(window as unknown as { __toviraApp?: AppState }).__toviraApp = app;
render(<App app={app} />, document.getElementById("app")!);
void app.init();

// The Markdown renderer comes once the first view is on screen, and its paths are warmed
// then, so the first opened conversation pays for neither.
requestAnimationFrame(() =>
  setTimeout(() => {
    void markdown.load().then(() => markdown.render("**x** [a](https://a.b)\n\n```js\nconst a = 1;\n```\n\n| a |\n|---|\n| b |"))
      .catch(() => undefined);
  }, 0),
);
