-- Recette d'exemple : regarde l'image du host, demande au modèle ce qu'il y
-- voit, l'écrit dans le journal et appuie sur A, en suivant la consigne
-- tapée dans la console du bot.
log("consigne : " .. instruction())
while true do
  if has_new_instruction() then log("nouvelle consigne : " .. instruction()) end
  local image = frame()
  log(ask("Décris cette image de jeu en une phrase.", image))
  press("A", 100)
  wait(2000)
end
