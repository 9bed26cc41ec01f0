// Entry of the overlay window's page.
import "./overlay/overlay.css";
import { render } from "preact";
import { shellTransport } from "./bridge/transport";
import { Overlay, OverlayState } from "./overlay/Overlay";

const state = new OverlayState(shellTransport());
render(<Overlay state={state} />, document.getElementById("overlay")!);
void state.start();
