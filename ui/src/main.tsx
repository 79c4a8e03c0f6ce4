import { render } from "preact";
import "./styles.css";
import { MainPanel } from "./MainPanel";

render(<MainPanel />, document.getElementById("root")!);
