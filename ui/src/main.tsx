import { render } from "preact";
import "./styles.css";
import { trackFocusModality } from "./focusModality";
import { MainPanel } from "./MainPanel";

trackFocusModality();
render(<MainPanel />, document.getElementById("root")!);
