// Entry of the packaged page.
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
