// A tool's name as people read it. An MCP tool reaches the model under a mounted name made of
// its server's name, its own and a hash; it is shown as the server's name and the tool's,
// found in the page's mount table (learnt from the saved servers when first needed), with
// the mounted name kept as the tooltip. The sub-agent tools, whose names are words of the
// collaboration protocol, are shown by what they do, with their name as the tooltip.
import { useContext, useEffect } from "preact/hooks";
import { mcpOf } from "../state/mcp";
import { T } from "../texts";
import { AppContext } from "./context";

export function ToolName({ name, class: className = "tool-name" }: { name: string; class?: string }) {
  const app = useContext(AppContext);
  const mcp = app && name.startsWith("mcp__") ? mcpOf(app) : null;
  const pair = mcp?.names.value[name];
  useEffect(() => {
    if (mcp && !pair) void mcp.learn();
  }, [name, !!pair]);
  const known = T.toolNames[name];
  if (known)
    return (
      <span class={className} data-tool={name} title={name}>
        {known}
      </span>
    );
  if (!pair) return <span class={className}>{name}</span>;
  return (
    <span class={className} title={name}>
      {pair.server} · {pair.tool}
    </span>
  );
}
